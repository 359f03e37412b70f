#pragma once
// Tells a phone that is gone from one that only lost a few packets. A phone whose app
// has closed makes its host answer each datagram with an ICMP error, which the
// stream's socket reports as the error of a later send; a phone that merely
// drops packets, or a network that loses them, reports nothing.
//
// And tells this desktop's own outage from the phone's: a send that fails because
// this host has no route to the phone (its address went with a new lease, or is
// gone for a moment) says nothing about the phone.

#include <chrono>
#include <optional>

#include "platform/core/error.h"

namespace sender {

class PeerWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // The peer is gone once such errors have kept coming for this long...
  static constexpr Clock::duration GiveUpAfter = std::chrono::seconds(5);
  // ...with no gap longer than this between two of them (the peer's host sends
  // its ICMP errors at a limited rate, about one a second).
  static constexpr Clock::duration MaxGap = std::chrono::seconds(2);

  // Records a failed send at now. True when the peer counts as gone. Only refusals
  // and unreachable errors count; others neither count nor break a run.
  bool Failed(const platform::Error& err, Clock::time_point now) { return Failed(err.Kind(), now); }
  bool Failed(platform::ErrorKind kind, Clock::time_point now);
  // When the current run of errors began; empty before the first.
  std::optional<Clock::time_point> RunStarted() const { return first_; }

 private:
  std::optional<Clock::time_point> first_;  // the first error of the current run
  Clock::time_point last_{};                // the latest error of the current run
};

// A time when this host has no route to the phone: from the first send that fails
// so to the first that goes through again. What to say of it, and whether its
// failed sends count against the phone.
class RouteOutage {
 public:
  using Clock = std::chrono::steady_clock;
  // A phone that answered the presence probes is not judged for this long while
  // this host cannot reach it: its probes cannot go out either. Long enough for an
  // address to come back (a new lease, a link taken down and up: milliseconds to
  // a few seconds); after that the phone is judged as ever (the probes, the failed
  // sends), so a desktop whose network is gone for good lets it go about 3 s later.
  static constexpr Clock::duration Hold = std::chrono::seconds(5);
  // An outage that begins this soon after the last one was said is not said: an
  // address that comes and goes says two lines in this time at most.
  static constexpr Clock::duration QuietFor = std::chrono::seconds(10);

  // A send failed for want of a route here at now. True when the outage begins
  // with it and is to be said.
  bool Failed(Clock::time_point now);
  // A send went through. True when it ends an outage that was said, which is then
  // said to be over.
  bool Sent();
  bool Active() const { return since_.has_value(); }
  // When the current outage began; empty while there is none.
  std::optional<Clock::time_point> Since() const { return since_; }
  // Whether a failed send at now, during the outage, spares the phone: only for one
  // that answered its probes, and only for Hold.
  bool Spares(Clock::time_point now, bool phoneAnswered) const {
    return since_ && phoneAnswered && now - *since_ < Hold;
  }

 private:
  std::optional<Clock::time_point> since_;
  bool said_ = false;                       // the current outage was said
  std::optional<Clock::time_point> saidAt_;  // when an outage was last said to begin
};

}  // namespace sender
