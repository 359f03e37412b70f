/*
 * Decides who may take the stream during the window that Keep opens: Offer grants or holds each
 * register, while Due and Left tell the caller when a held one may go ahead.
 */
#include "sender/first_claim.h"

#include <utility>

namespace sender {

void FirstClaim::Keep(uint32_t ipv4, Clock::time_point now) {
  kept_ = ipv4;
  until_ = now + Window;
  held_.reset();
}

bool FirstClaim::Offer(const platform::Address& phone, Clock::time_point now) {
  if (!kept_) return true;
  // At exactly until_ the window counts as over, here as in Due and Left.
  if (now >= until_ || (phone.IsIPv4() && phone.IPv4HostOrder() == *kept_)) {
    kept_.reset();
    held_.reset();
    return true;
  }
  held_ = phone;
  return false;
}

std::optional<platform::Address> FirstClaim::Due(Clock::time_point now) {
  if (!kept_ || now < until_) return std::nullopt;
  kept_.reset();
  return std::exchange(held_, std::nullopt);
}

std::optional<FirstClaim::Clock::duration> FirstClaim::Left(Clock::time_point now) const {
  if (!kept_ || now >= until_) return std::nullopt;
  return until_ - now;
}

}  // namespace sender
