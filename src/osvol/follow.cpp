// The tracker thread's loop: read on change events while the backend's watch runs,
// poll while it does not, and try the watch again with a growing pause.

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "osvol/notes.h"
#include "osvol/tracker.h"
#include "platform/core/ticker.h"
#include "platform/core/watch_or_poll.h"

namespace osvol {
namespace {

using Clock = platform::WatchOrPoll::Clock;
using namespace std::chrono_literals;

// A new watch is trusted once an event arrives (every reading makes the server
// report a client) or once it has stayed up this long; until then the sink is polled.
constexpr platform::Duration kTrial = 1s;

}  // namespace

class Tracker::Follow {
 public:
  Follow(Tracker& t, const platform::Context& ctx) : t_(t), ctx_(ctx) {}

  void Loop() {
    // The watch starts before the first reading, so no change between them is lost.
    StartWatch(Clock::now());
    t_.CheckSink(ctx_);
    t_.pollOnce(ctx_);
    if (!policy_.IsProven() && !ticker_) ticker_.emplace(t_.period_);

    while (!ctx_.Done()) {
      pollfd fds[2];
      size_t n = 0;
      const bool watching = watch_ != nullptr;
      if (watching) fds[n++] = {watch_->Descriptor(), POLLIN, 0};
      const bool polling = ticker_.has_value();
      if (polling) fds[n++] = {ticker_->Descriptor(), POLLIN, 0};

      platform::WaitResult r = platform::WaitAny(ctx_, std::span(fds, n), Timeout(Clock::now()));
      if (r == platform::WaitResult::Canceled) return;
      if (r == platform::WaitResult::Error) {
        t_.Say(FollowStoppedNote(platform::SysError("poll", errno)));
        return;
      }

      bool read = false;
      bool resink = false;
      if (watching && fds[0].revents != 0) {
        Changes c = watch_->Take(ctx_);
        if (ctx_.Done()) return;
        read = c.reread;
        resink = c.resink;
        if (c.heard && !policy_.IsProven() && !c.ended) read = GoLive();
        if (c.ended) Lost(Clock::now());
      }
      if (polling && fds[watching ? 1 : 0].revents != 0 && ticker_ && ticker_->Pending()) read = true;

      const Clock::time_point now = Clock::now();
      if (watch_ && !policy_.IsProven() && now >= trialEnd_) read |= GoLive();
      if (policy_.RetryDue(now)) StartWatch(now);
      // Which sink to follow may have changed with these events, or while none came.
      if (resink || std::exchange(wentLive_, false)) resink = t_.ChooseSink(ctx_) || resink;
      if (resink) t_.CheckSink(ctx_);
      if (read) t_.pollOnce(ctx_);
    }
  }

 private:
  // Until the next deadline: the end of a trial, or the next try of the watch.
  platform::Duration Timeout(Clock::time_point now) const {
    Clock::time_point until = policy_.RetryAt();
    if (watch_ && !policy_.IsProven()) until = std::min(until, trialEnd_);
    if (until == Clock::time_point::max()) return platform::Duration(-1);
    return std::max(platform::Duration(0), std::chrono::duration_cast<platform::Duration>(until - now));
  }

  void StartWatch(Clock::time_point now) {
    platform::Result<std::unique_ptr<ChangeWatch>> w = t_.be_->Watch(ctx_);
    if (!w.ok()) {
      if (!ctx_.Done()) FallBack(now, w.error().Message());
      return;
    }
    watch_ = std::move(*w);
    policy_.Started(now);
    trialEnd_ = now + kTrial;
  }

  // The watch has proved itself: stop polling. Returns whether to read now, which
  // covers a change made before the server began to report them.
  bool GoLive() {
    ticker_.reset();
    wentLive_ = true;
    if (policy_.Proven()) t_.Say(WatchResumedNote());
    if (t_.choice_) t_.choice_->EventsLive(true);
    return true;
  }

  void Lost(Clock::time_point now) {
    std::string why = watch_->Why();
    watch_.reset();  // kills and reaps what is left of it
    FallBack(now, why);
  }

  void FallBack(Clock::time_point now, const std::string& why) {
    if (t_.choice_) t_.choice_->EventsLive(false);
    if (!ticker_) ticker_.emplace(t_.period_);
    if (policy_.Failed(now)) t_.Say(WatchUnavailableNote(why, t_.period_));
  }

  Tracker& t_;
  const platform::Context& ctx_;
  std::unique_ptr<ChangeWatch> watch_;
  platform::WatchOrPoll policy_;
  std::optional<platform::Ticker> ticker_;  // runs exactly while polling
  Clock::time_point trialEnd_;
  // Events come now: the default may have changed before they did (between the
  // start and the watch's connection, or while polling).
  bool wentLive_ = false;
};

void Tracker::Run(const platform::Context& ctx) {
  if (!Probe(ctx)) {
    // Nothing will be read: the factor stays 1.0.
    if (!ctx.Done()) Say(FollowStoppedNote(platform::Error(be_->name() + " is not usable any more")));
    return;
  }
  Follow(*this, ctx).Loop();
}

}  // namespace osvol
