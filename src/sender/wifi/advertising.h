#pragma once
// The advertiser behind the WiFi path's waits for a phone. It runs while a wait
// listens and stops before a stream. A registration turned away (USB has the
// stream) enters the wait again at once, and the advertiser already running goes on
// for it: a phone app that asks every second starts no avahi-publish each time.
// After avahi-publish failed, the waits of the next minute use the built-in
// responder at once; then avahi-publish is tried again. Its failure is said once per
// cause (AvahiFailure), not at every wait.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/log_limit.h"

namespace sender {

// avahi-publish's failures while it advertised, and what the log says of them.
// Each cause (the failure as the log words it) is said once, with the built-in
// responder's advertising line after it; while the same cause comes again (a new
// failure, or a wait that skips avahi-publish for it) only a count follows, at most
// once a minute. A cause that differs, or one that comes back after avahi-publish
// worked for a while, is said again. Written by the advertiser's thread, read by the
// wait's.
class AvahiFailure {
 public:
  using Clock = std::chrono::steady_clock;
  // How long after a failure the built-in responder is used at once; also the
  // least time between two counts.
  static constexpr auto Window = std::chrono::minutes(1);
  // How long avahi-publish must have run to count as having worked.
  static constexpr auto Worked = std::chrono::seconds(5);

  // avahi-publish failed at `at` for why ("exit status 1 (Daemon not running)").
  // True when the failure is to be said; else it is counted.
  bool Record(std::string why, Clock::time_point at);
  // avahi-publish ran for `ran` and was ended by its wait: after long enough, its
  // last failure is over, and the next one is said again.
  void Ended(Clock::duration ran);
  // For a wait that starts at now: whether it skips avahi-publish and uses the
  // built-in responder at once (within Window of the last failure). A skip is
  // counted.
  bool Skip(Clock::time_point now);
  // The count due after a failure at now that was not said: "mDNS: avahi-publish
  // still fails (WHY); the built-in responder advertises (N times since the last
  // such line)", once Window has passed since the cause or its last count was
  // said. Empty otherwise. Saying it starts a new count.
  std::string Due(Clock::time_point now);

 private:
  mutable std::mutex mu_;
  std::optional<Clock::time_point> at_;  // the last failure
  std::string why_;                      // its cause
  std::string said_;                     // the cause said last; empty: none, or it is over
  Clock::time_point saidAt_{};           // when it or its last count was said
  int64_t since_ = 0;                    // its meetings since then
};

// What the log says of the built-in responder's addresses: "mDNS: builtin
// responder: advertising on ADDRESS" (several joined by ", ") at its first address,
// at one that comes after it had none, and when they change; not again when a wait
// starts it anew on the same ones.
class BuiltinAddresses {
 public:
  // The line for the addresses advertised on now; empty when there is nothing new
  // to say. None: it has none now, and the next ones are said.
  std::string Advertising(const std::vector<std::string>& addresses);
  // It said that it has no address: the next one is said.
  void NoAddress();

 private:
  std::mutex mu_;
  std::vector<std::string> said_;
};

class Advertising {
 public:
  // Advertisers run under a context of their own below parent.
  explicit Advertising(const platform::Context& parent);
  ~Advertising();
  Advertising(const Advertising&) = delete;
  Advertising& operator=(const Advertising&) = delete;

  // For a wait that listens on port now: logs the advertising line and keeps the
  // advertiser that runs for the same name and port, or starts one. say: false for
  // a wait that only bridges a pause, when the one running was announced already.
  void Start(const std::string& name, uint16_t port, bool say = true);
  // Ends the advertiser, if one runs, and joins its thread.
  void Stop();

 private:
  class Run;
  const platform::Context& parent_;
  AvahiFailure avahi_;
  BuiltinAddresses addresses_;
  // What the advertisers said of themselves: each distinct line at most once a
  // minute, as a wait is entered again after every stream.
  platform::LogLimiter said_{std::chrono::minutes(1)};
  std::unique_ptr<Run> current_;  // last: destroyed (and joined) first
};

}  // namespace sender
