#pragma once
// The avahi backend: the Avahi daemon does all the multicast work while its
// avahi-publish child runs.

#include <cstdint>
#include <string>

#include "advertise/publisher.h"

namespace advertise {

class AvahiPublisher final : public Publisher {
 public:
  AvahiPublisher(std::string instance, uint16_t port) : instance_(std::move(instance)), port_(port) {}

  std::string_view Name() const override { return "avahi"; }
  // avahi-publish is on PATH right now.
  bool Available() const override;
  // Runs avahi-publish until it ends or ctx does. A child that cannot start is an
  // outcome that did not start. One that ends while ctx runs, even with status 0
  // (the daemon stopped under it), ends as "avahi-publish failed: " and its failure,
  // with the last line it printed.
  Outcome Run(const platform::Context& ctx) const override;

 private:
  std::string instance_;
  uint16_t port_;
};

}  // namespace advertise
