#pragma once
// Registrations that wait for their sender to show presence. A register datagram
// carries no proof of who sent it, so before a stream goes anywhere its source must
// answer a presence probe (or its address resolve) within PresenceWithin. Several
// wait side by side in a small table, so forged registers from absent addresses
// cannot keep a real phone out:
// - a place is given to an address at most once per RetryAfter after its last one
//   ended without an answer, so a flood cycling over a few hundred addresses soon
//   finds them all refused, and a new one (the phone) gets in;
// - a full table gives the place of its oldest entry whose answer is overdue
//   (AnswerWithin), never of one whose answer may still come; but an address that
//   had no place for RememberedFor takes the oldest place of one that had its
//   chance already and did not answer then, so the same forged addresses coming
//   back together cannot fill the table against a phone;
// - the previous phone's address is checked first, is never refused, and never
//   gives way.
// Each place costs one probe, and the kernel's resolution of an unknown address (a
// few broadcast requests); so each address costs that at most once per RetryAfter.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/net/address.h"
#include "sender/wifi/presence.h"
#include "sender/wifi/recently_tried.h"

namespace sender {


// Check: what the caller keeps for each candidate (its presence probe).
template <class Check>
class RegisterCandidates {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t MaxCandidates = 32;
  static constexpr Clock::duration PresenceWithin = ShowPresenceWithin;
  // A present phone answers a probe well within this; until then its place is safe.
  static constexpr Clock::duration AnswerWithin = std::chrono::milliseconds(150);
  // How long an address whose place ended without an answer is refused another.
  static constexpr Clock::duration RetryAfter = std::chrono::seconds(10);
  // How long an address whose place ended without an answer counts as tried before.
  static constexpr Clock::duration RememberedFor = std::chrono::seconds(60);
  // While the kernel is still checking the address it knew already (a phone that
  // drops the probes, learnt from its own address request: 5 s of delay, then the
  // kernel's probes), the wait may run this long.
  static constexpr Clock::duration CheckedWithin = std::chrono::seconds(9);

  struct Entry {
    platform::Address phone;  // its IPv4 address with the audio port its first register named
    Clock::time_point since;  // its first register
    Check check;
    bool checking = false;  // the kernel is checking its address: CheckedWithin applies
    bool triedBefore = false;  // it had a place within RememberedFor and did not answer
  };

  RegisterCandidates() { entries_.reserve(MaxCandidates); }

  // The previous phone: checked first and never pushed out by others.
  void Prefer(uint32_t ipv4) { preferred_ = ipv4; }

  // A register from phone (IPv4) at now. A new address gets an entry with the check
  // make() gives, which is returned for the caller to start. Nothing changes, and
  // nullptr is returned, for an address that already waits (its first port stands),
  // one refused for now (RetryAfter), or when no place may be given. pushedOut(address)
  // hears of an entry that gave way to it.
  template <class Make, class PushedOut>
  Entry* Offer(const platform::Address& phone, Clock::time_point now, Make make, PushedOut pushedOut) {
    const uint32_t ip = phone.IPv4HostOrder();
    for (const Entry& e : entries_) {
      if (e.phone.IPv4HostOrder() == ip) return nullptr;
    }
    const bool preferred = preferred_ && *preferred_ == ip;
    const std::optional<Clock::time_point> last = preferred ? std::nullopt : tried_.Last(ip);
    if (last && now - *last < RetryAfter) return nullptr;
    const bool triedBefore = last && now - *last < RememberedFor;
    if (entries_.size() == MaxCandidates) {
      // The oldest whose answer is overdue, unless it is the previous phone; for an
      // address not tried before, else the oldest that was.
      auto out = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& e) { return !IsPreferred(e) && now - e.since >= AnswerWithin; });
      if (out == entries_.end() && !triedBefore) {
        out = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return !IsPreferred(e) && e.triedBefore; });
      }
      if (out == entries_.end()) return nullptr;
      pushedOut(out->phone);
      Tried(*out, now);
      entries_.erase(out);
    }
    Entry e{phone, now, make()};
    e.triedBefore = triedBefore;
    if (preferred) {
      entries_.insert(entries_.begin(), std::move(e));
      return &entries_.front();
    }
    entries_.push_back(std::move(e));
    return &entries_.back();
  }

  // Removes every entry that has waited PresenceWithin (CheckedWithin while its
  // address is being checked), each handed to gone(address).
  template <class Gone>
  void Expire(Clock::time_point now, Gone gone) {
    std::erase_if(entries_, [&](const Entry& e) {
      if (now - e.since < Within(e)) return false;
      gone(e.phone);
      Tried(e, now);
      return true;
    });
  }

  // How long until the next entry expires; empty when none waits.
  std::optional<Clock::duration> NextExpiry(Clock::time_point now) const {
    std::optional<Clock::duration> next;
    for (const Entry& e : entries_) {
      const auto left = std::max(Clock::duration::zero(), e.since + Within(e) - now);
      if (!next || left < *next) next = left;
    }
    return next;
  }

  // The entries, the previous phone's first.
  std::vector<Entry>& Entries() { return entries_; }
  // Takes entry i out (it showed presence, or the wait ended); it may come back at once.
  void Remove(size_t i) { entries_.erase(entries_.begin() + std::ptrdiff_t(i)); }
  void Clear() { entries_.clear(); }

 private:
  static Clock::duration Within(const Entry& e) { return e.checking ? CheckedWithin : PresenceWithin; }
  void Tried(const Entry& e, Clock::time_point now) {
    if (!IsPreferred(e)) tried_.Note(e.phone.IPv4HostOrder(), now);
  }
  bool IsPreferred(const Entry& e) const { return preferred_ && e.phone.IPv4HostOrder() == *preferred_; }
  std::vector<Entry> entries_;
  std::optional<uint32_t> preferred_;
  RecentlyTried tried_;
};

}  // namespace sender
