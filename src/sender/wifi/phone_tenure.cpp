#include "sender/wifi/phone_tenure.h"
#include "platform/net/address.h"

#include <algorithm>
#include <utility>

namespace sender {

PhoneTenure::Answer PhoneTenure::Registered(const platform::Address& phone, Clock::time_point now) {
  Tidy(now);
  const uint32_t ip = phone.IPv4HostOrder();
  if (Place* p = Find(ip)) {
    if (p->streaming) return Answer::Streaming;
    if (p->outage) {
      // Another port from the same address is the same phone (its app restarted).
      p->phone = phone;
      return Answer::WaitForTry;
    }
    // Back within its window: the place is its own again, and nobody waits for it.
    Drop(ip);
    held_.reset();
    return Answer::Stream;
  }
  if (MakeRoom()) return Answer::Stream;
  const bool windowOpen =
      std::any_of(taken_.begin(), taken_.end(), [](const Place& p) { return !p.streaming && p.keptUntil; });
  if (!windowOpen) return Answer::Full;
  held_ = phone;  // the latest one is answered
  return Answer::Held;
}

std::optional<platform::Address> PhoneTenure::Due(Clock::time_point now) {
  Tidy(now);
  if (held_ && MakeRoom()) return std::exchange(held_, std::nullopt);
  for (const Place& p : taken_) {
    if (!p.streaming && p.outage && now >= p.outage->nextTry) return p.phone;
  }
  return std::nullopt;
}

std::optional<PhoneTenure::Clock::time_point> PhoneTenure::WakeAt() const {
  std::optional<Clock::time_point> at;
  auto sooner = [&](Clock::time_point t) {
    if (!at || t < *at) at = t;
  };
  for (const Place& p : taken_) {
    if (p.streaming) continue;
    if (held_ && p.keptUntil) sooner(*p.keptUntil);
    if (p.outage) sooner(p.outage->nextTry);
  }
  return at;
}

bool PhoneTenure::IsTry(const platform::Address& phone) const {
  const Place* p = Find(phone.IPv4HostOrder());
  return p && p->outage;
}

void PhoneTenure::Absent(const platform::Address& phone) { Drop(phone.IPv4HostOrder()); }

bool PhoneTenure::TurnedAway(const platform::Address& phone) {
  const uint32_t ip = phone.IPv4HostOrder();
  const Place* p = Find(ip);
  if (!p || !p->outage) return false;
  Drop(ip);
  return true;
}

void PhoneTenure::Streaming(const platform::Address& phone, Clock::time_point now) {
  (void)now;
  const uint32_t ip = phone.IPv4HostOrder();
  Place* p = Find(ip);
  if (!p) p = &taken_.emplace_back();
  p->phone = phone;
  p->streaming = true;
  p->sounded = false;
  // A try keeps the window its outage opened; a new stream holds its place outright.
  if (!p->outage) p->keptUntil.reset();
  last_ = ip;
}

bool PhoneTenure::Sounded(const platform::Address& phone) {
  Place* p = Find(phone.IPv4HostOrder());
  if (!p) return false;
  p->sounded = true;
  if (!p->outage) return false;
  p->outage.reset();
  p->keptUntil.reset();
  return true;
}

PhoneTenure::After PhoneTenure::Ended(const platform::Address& phone, End end, bool otherPathWaited,
                                      Clock::time_point now) {
  const uint32_t ip = phone.IPv4HostOrder();
  Place* p = Find(ip);
  if (!p) return {};
  p->streaming = false;
  // A phone of the other path that waited gets the stream, as after any stream.
  const bool captureFailed = end == End::CaptureFailed && !otherPathWaited;
  if (p->outage) {
    // A try that found no sound.
    if (captureFailed) {
      p->outage->nextTry = now + p->outage->pauses.Next();
      return {.quiet = true};
    }
    p->outage.reset();
    p->keptUntil.reset();
  }
  After after;
  if (captureFailed && p->sounded && phone.IsIPv4()) {
    // The sound server may be restarting: the phone keeps its place meanwhile.
    p->outage.emplace();
    p->outage->nextTry = now + p->outage->pauses.Next();
    p->keptUntil = now + ClaimWindow;
    held_.reset();
    after.outageBegan = true;
  } else if (end == End::Unreachable) {
    p->keptUntil = now + ClaimWindow;
    held_.reset();
    after.claimKept = true;
  } else {
    Drop(ip);
  }
  return after;
}

PhoneTenure::Place* PhoneTenure::Find(uint32_t ipv4) {
  auto it = std::find_if(taken_.begin(), taken_.end(), [&](const Place& p) { return p.phone.IPv4HostOrder() == ipv4; });
  return it == taken_.end() ? nullptr : &*it;
}

const PhoneTenure::Place* PhoneTenure::Find(uint32_t ipv4) const {
  return const_cast<PhoneTenure*>(this)->Find(ipv4);
}

void PhoneTenure::Drop(uint32_t ipv4) {
  std::erase_if(taken_, [&](const Place& p) { return p.phone.IPv4HostOrder() == ipv4; });
}

void PhoneTenure::Tidy(Clock::time_point now) {
  for (Place& p : taken_) {
    if (!p.streaming && p.keptUntil && now >= *p.keptUntil) p.keptUntil.reset();
  }
  std::erase_if(taken_, [](const Place& p) { return !p.streaming && !p.keptUntil && !p.outage; });
}

bool PhoneTenure::MakeRoom() {
  if (taken_.size() < places_) return true;
  // An outage whose window has passed gives its place to a phone that asks.
  auto weak = std::find_if(taken_.begin(), taken_.end(),
                           [](const Place& p) { return !p.streaming && p.outage && !p.keptUntil; });
  if (weak == taken_.end()) return false;
  taken_.erase(weak);
  return true;
}

}  // namespace sender
