#pragma once
// The built-in backend: one answer message per address of each network the desktop
// is on, multicast on that network at start, on every tick, when the networks change
// and when a query from the local network mentions the service; never more than
// once a second.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "advertise/publisher.h"
#include "proto/dns.h"

namespace advertise {

class BuiltinPublisher final : public Publisher {
 public:
  // Told the addresses it advertises on ("10.0.0.5"; none: it has none now) when it
  // starts with some and whenever they change. Called on the publisher's thread.
  using AddressesHook = std::function<void(const std::vector<std::string>&)>;

  BuiltinPublisher(std::string instance, uint16_t port, AddressesHook onAddresses = {})
      : instance_(std::move(instance)), port_(port), onAddresses_(std::move(onAddresses)) {}

  std::string_view Name() const override { return "builtin"; }
  bool Available() const override { return true; }
  // Announces until ctx ends, following the desktop's addresses as they come and
  // go; stops early with "builtin listen mdns: " and why the group cannot be joined,
  // "builtin read mdns: " and why reading it keeps failing, or "builtin responder: "
  // and why the interfaces cannot be listed. A desktop without an address ends it
  // at once, waiting ("builtin responder: no non-loopback IPv4 address found").
  Outcome Run(const platform::Context& ctx) const override;
  // Run that waits for an address instead.
  Outcome WaitAndRun(const platform::Context& ctx) const override;

 private:
  std::vector<uint8_t> buildResponse(const proto::IPv4& ip, std::string_view host) const;
  Outcome serve(const platform::Context& ctx, bool waitForAddress) const;

  std::string instance_;
  uint16_t port_;
  AddressesHook onAddresses_;
};

}  // namespace advertise
