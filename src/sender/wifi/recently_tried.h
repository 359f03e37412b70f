#pragma once
// Addresses that were given a chance to show presence and did not, with when that
// chance ended, remembered so that a flood of forged registers cycling over the same
// addresses cannot make us probe (and the kernel resolve) each of them again and
// again. Fixed size, hashed, no allocation after construction: when more addresses
// come than fit, the ones noted longest ago are forgotten first.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace sender {

class RecentlyTried {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t Ways = 4;
  static constexpr size_t Sets = 256;
  static constexpr size_t Capacity = Ways * Sets;

  // ipv4 (host byte order) had its chance, which ended at when.
  void Note(uint32_t ipv4, Clock::time_point when) {
    Slot* out = nullptr;
    for (Slot& s : Set(ipv4)) {
      if (s.used && s.ipv4 == ipv4) {
        if (when > s.when) s.when = when;
        return;
      }
      if (!out || !s.used || (out->used && s.when < out->when)) out = &s;
    }
    *out = Slot{true, ipv4, when};
  }

  // When ipv4's last chance ended; empty when it is not remembered.
  std::optional<Clock::time_point> Last(uint32_t ipv4) const {
    for (const Slot& s : Set(ipv4)) {
      if (s.used && s.ipv4 == ipv4) return s.when;
    }
    return std::nullopt;
  }

 private:
  struct Slot {
    bool used = false;
    uint32_t ipv4 = 0;
    Clock::time_point when{};
  };
  using Bucket = std::array<Slot, Ways>;

  // Addresses on one network differ in their low bits: the top bits of the product
  // mix them all in.
  static_assert(Sets == 256);
  static size_t SetOf(uint32_t ipv4) { return (ipv4 * 0x9E3779B1u) >> 24; }
  Bucket& Set(uint32_t ipv4) { return sets_[SetOf(ipv4)]; }
  const Bucket& Set(uint32_t ipv4) const { return sets_[SetOf(ipv4)]; }

  std::array<Bucket, Sets> sets_{};
};

}  // namespace sender
