#pragma once
// Makes the desktop findable by the phone app: one DNS-SD instance of
// _orvalcast._udp whose SRV record carries the control port. Published by the
// Avahi daemon through avahi-publish when that tool is installed and works, else by
// a small responder of our own on the mDNS group. Nothing here logs: Run returns
// events, which its owner words (advertise/notes.h) and logs.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "advertise/builtin.h"
#include "advertise/event.h"
#include "advertise/publisher.h"
#include "platform/core/context.h"

namespace advertise {

class Responder {
 public:
  // avahi-publish, with the built-in responder after it; onAddresses is told what
  // the built-in responder advertises on (BuiltinPublisher).
  static Responder New(std::string instance, uint16_t port, BuiltinPublisher::AddressesHook onAddresses = {});
  // The built-in responder alone, whether or not avahi-publish is installed.
  static Responder BuiltinOnly(std::string instance, uint16_t port, BuiltinPublisher::AddressesHook onAddresses = {});
  // Publishers tried in this order; each that stops while the context runs hands
  // over to the next.
  explicit Responder(std::vector<std::unique_ptr<const Publisher>> publishers);

  // The backend that Run would use now: "avahi" when avahi-publish is on PATH right
  // now, else "builtin".
  std::string Backend() const;

  // Advertises until ctx ends or there is something to tell, and returns it. After
  // HandedOver the owner calls Run again, and the next publisher advertises; after
  // Waiting the same one goes on as soon as it has something to publish. A
  // publisher that could not start at all hands over without an event.
  Event Run(const platform::Context& ctx);

 private:
  std::vector<std::unique_ptr<const Publisher>> publishers_;
  size_t next_ = 0;
  bool waiting_ = false;  // the current publisher's last run ended waiting
};

}  // namespace advertise
