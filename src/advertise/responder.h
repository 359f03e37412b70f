#pragma once
// Makes the desktop findable by the phone app: one DNS-SD instance of
// _orvalcast._udp whose SRV record carries the control port. Published by the
// Avahi daemon through avahi-publish when that tool is installed and works, else by
// a small responder of our own on the mDNS group. Nothing here logs; Run reports
// through its result and the events its owner asks for.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "advertise/dns.h"
#include "platform/context.h"
#include "platform/error.h"

namespace advertise {

class Responder {
 public:
  static Responder New(std::string instance, uint16_t port);

  // What Run tells its owner on the way, on Run's own thread.
  struct Events {
    // avahi-publish started, then failed before ctx ended: its failure and the last
    // line it printed (empty when none). The built-in responder takes over at once.
    std::function<void(const platform::Error& failure, std::string_view lastLine)> avahiFailed;
  };

  // "avahi" when avahi-publish is on PATH right now, else "builtin".
  std::string Backend() const;
  // Advertises until ctx ends. With avahi-publish: until the child ends; its failure
  // is the result once ctx has ended ("signal: killed"), and exit status 0 gives
  // none. A child that cannot start, or fails while ctx runs, hands over to the
  // built-in responder, whose result is then ctx's error or its failure to start.
  platform::Status Run(const platform::Context& ctx, const Events& events = {}) const;

 private:
  Responder(std::string instance, uint16_t port) : instance_(std::move(instance)), port_(port) {}

  platform::Status runAvahi(const platform::Context& ctx, const Events& events) const;
  platform::Status runBuiltin(const platform::Context& ctx) const;
  std::vector<uint8_t> buildResponse(const IPv4& ip, std::string_view host) const;

  std::string instance_;
  uint16_t port_ = 0;
};

}  // namespace advertise
