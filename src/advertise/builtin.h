#pragma once
// The built-in backend: one fixed answer message, multicast at start, on every tick
// and when a query from the local network mentions the service; never more than once
// a second.

#include <cstdint>
#include <string>
#include <vector>

#include "advertise/publisher.h"
#include "proto/dns.h"

namespace advertise {

class BuiltinPublisher final : public Publisher {
 public:
  BuiltinPublisher(std::string instance, uint16_t port) : instance_(std::move(instance)), port_(port) {}

  std::string_view Name() const override { return "builtin"; }
  bool Available() const override { return true; }
  // Announces until ctx ends; stops early with "builtin responder: " and why the
  // desktop has no address, or "builtin listen mdns: " and why the group cannot be
  // joined.
  Outcome Run(const platform::Context& ctx) const override;

 private:
  std::vector<uint8_t> buildResponse(const proto::IPv4& ip, std::string_view host) const;

  std::string instance_;
  uint16_t port_;
};

}  // namespace advertise
