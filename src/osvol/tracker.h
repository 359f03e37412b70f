#pragma once
// Follows a sink's volume and mute: polls a backend on a thread of its own and keeps
// the latest factor (1.0 unchanged, 0 muted) for another thread to read.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "osvol/backend.h"
#include "platform/context.h"

namespace osvol {

class Tracker {
 public:
  // A tracker of device (empty: the default sink) through pactl, polling every period.
  static std::shared_ptr<Tracker> New(std::string device, platform::Duration period);
  // The same with a backend of the caller's choice.
  static std::shared_ptr<Tracker> WithBackend(std::string device, platform::Duration period,
                                              std::unique_ptr<Backend> be);

  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Asks the backend whether it can be used; remembers and returns the answer.
  bool Probe(const platform::Context& ctx);
  // The tracker thread's loop: probes, reads at once, then once per tick until ctx
  // ends. Returns at once when the probe fails. Ticks missed by a slow reading are
  // dropped.
  void Run(const platform::Context& ctx);
  // One reading into the factor; a failed reading keeps the last good factor.
  void ReadOnce(const platform::Context& ctx);

  // The desktop's factor: 1.0 unchanged, 0 muted.
  double Factor() const;
  std::string BackendName() const;
  // What the last probe found.
  bool Available() const;

 private:
  Tracker(std::string device, platform::Duration period, std::unique_ptr<Backend> be);

  const std::string device_;
  const platform::Duration period_;
  const std::unique_ptr<Backend> be_;
  std::atomic<int64_t> factorMilli_{1000};  // thousandths; written by the polling thread only
  std::atomic<bool> avail_{false};
};

}  // namespace osvol
