#pragma once
// Makes the desktop findable by the phone app: one DNS-SD instance of
// _orvalcast._udp whose SRV record carries the control port. Published by the
// Avahi daemon through avahi-publish when that tool is installed, else by a small
// responder of our own on the mDNS group. Nothing here logs; Run reports only
// through its result.

#include <cstdint>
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

  // "avahi" when avahi-publish is on PATH right now, else "builtin".
  std::string Backend() const;
  // Advertises until ctx ends. With avahi-publish: until the child ends, its
  // failure as the result ("signal: killed" once ctx ends). With the built-in
  // responder: ctx's error, or the failure to start.
  platform::Status Run(const platform::Context& ctx) const;

 private:
  Responder(std::string instance, uint16_t port) : instance_(std::move(instance)), port_(port) {}

  platform::Status runAvahi(const platform::Context& ctx) const;
  platform::Status runBuiltin(const platform::Context& ctx) const;
  std::vector<uint8_t> buildResponse(const IPv4& ip, std::string_view host) const;

  std::string instance_;
  uint16_t port_ = 0;
};

}  // namespace advertise
