#pragma once
// The phone that was streaming gets the first claim back. Any host on the network
// can forge the ICMP errors that end a stream as "phone unreachable", and then take
// the stream by registering at once. So after such an end, for a while only the
// previous phone's address is answered; another address that registers meanwhile
// is answered when the window has passed with no word from the previous phone.

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/net.h"

namespace sender {

class FirstClaim {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration Window = std::chrono::seconds(10);

  // Opens the window for the phone at ipv4 (host byte order) from now.
  void Keep(uint32_t ipv4, Clock::time_point now);

  // A valid register from phone at now: true when it gets the stream. Else it is
  // held, and Due hands it out when the window has passed (the latest one held).
  bool Offer(const platform::Address& phone, Clock::time_point now);

  // A held register whose time has come: the window passed without the previous
  // phone. Handed out once.
  std::optional<platform::Address> Due(Clock::time_point now);

  // How long until the window ends, while it is open.
  std::optional<Clock::duration> Left(Clock::time_point now) const;

 private:
  std::optional<uint32_t> kept_;
  Clock::time_point until_{};
  std::optional<platform::Address> held_;
};

}  // namespace sender
