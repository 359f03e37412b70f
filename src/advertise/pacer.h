#pragma once
// How often the built-in responder may multicast its answer: at most once a second on
// the link (RFC 6762, section 6). A send asked for sooner waits until the second is
// up, and every ask in between is served by that one send, so a burst of queries
// costs one answer a second, however many there are.

#include <chrono>
#include <optional>

#include "platform/core/context.h"

namespace advertise {

class AnswerPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr platform::Duration MinGap = std::chrono::seconds(1);

  // A send is wanted: a query to answer, or an announcement due.
  void Want() { wanted_ = true; }
  bool Wanted() const { return wanted_; }
  // True when a wanted send may go out at now.
  bool Due(Clock::time_point now) const;
  // The message went out at now (every send counts, announcements too).
  void Sent(Clock::time_point now);
  // How long from now until a wanted send is due: 0 when it is, fallback when
  // nothing is wanted.
  platform::Duration Wait(Clock::time_point now, platform::Duration fallback) const;

 private:
  std::optional<Clock::time_point> last_;
  bool wanted_ = false;
};

}  // namespace advertise
