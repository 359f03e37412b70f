#pragma once
// The advertiser behind the WiFi path's waits for a phone. It runs while a wait
// listens and stops before a stream. A registration turned away (USB has the
// stream) enters the wait again at once, and the advertiser already running goes on
// for it: a phone app that asks every second starts no avahi-publish each time.
// After avahi-publish failed, the waits of the next minute use the built-in
// responder at once and say why; then avahi-publish is tried again.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/context.h"
#include "platform/log_limit.h"

namespace sender {

// avahi-publish's last failure while it advertised, and when it came. Written by
// the advertiser's thread, read by the wait's.
class AvahiFailure {
 public:
  using Clock = std::chrono::steady_clock;
  // How long after a failure the built-in responder is used at once.
  static constexpr auto Window = std::chrono::minutes(1);

  // why: the failure as the log says it ("exit status 1 (Daemon not running)").
  void Record(std::string why, Clock::time_point at);
  // The line for a wait that starts at now, within Window of the last failure:
  // "mDNS: avahi-publish failed 12 s ago: WHY; using the built-in responder".
  // Empty when there was none, or it is older.
  std::string Note(Clock::time_point now) const;

 private:
  mutable std::mutex mu_;
  std::optional<Clock::time_point> at_;
  std::string why_;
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
  // What the advertisers said of themselves: each distinct line at most once a
  // minute, as a wait is entered again after every stream.
  platform::LogLimiter said_{std::chrono::minutes(1)};
  std::unique_ptr<Run> current_;  // last: destroyed (and joined) first
};

}  // namespace sender
