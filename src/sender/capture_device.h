#pragma once
// Which source the streams capture, as the desktop changes under a long run.
//
// Without -device, serve mode captures the monitor of the default output as it is
// when each stream starts: the user may switch to headphones between two streams.
// While the follower's change events come, the follower's thread keeps the default
// here (one `pactl get-default-sink` per change of the sinks or the server, none
// per stream); else each stream start asks the server once.
//
// With -device, the named source is captured. When it leaves, the server moves a
// running capture to the default output; when it returns, the running capture is
// started again on it (Recapture), and the next stream captures it anyway.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "osvol/sink_choice.h"
#include "platform/context.h"
#include "platform/log_limit.h"

namespace sender {

class CaptureDevice final : public osvol::SinkChoice {
 public:
  // device: the source settled at start; named: given by -device (else it is the
  // default output's monitor, followed).
  CaptureDevice(std::string device, bool named);

  // The source for a stream starting now. Says "capturing from X (the default
  // output changed)" when it is another than the last stream's.
  std::string ForStream(const platform::Context& ctx);

  // A context for one capture of a stream under ctx: cancelled (and so the
  // capture ended, to be started again) when the named device returns.
  platform::Ctx CaptureContext(const platform::Context& ctx);

  // The follower's side: the default output's sink, or for a named device nullopt
  // (its sink is fixed) after checking whether it left or returned.
  std::optional<std::string> SinkNow(const platform::Context& ctx) override;
  void EventsLive(bool live) override;

  // The line for a stream whose source differs from the last one's.
  static std::string ChangedLine(const std::string& device);

 private:
  std::optional<std::string> DefaultNow(const platform::Context& ctx);
  void CheckPresence(const platform::Context& ctx);

  const bool named_;
  std::mutex mu_;
  std::string current_;     // the default output's monitor as last known
  std::string lastStream_;  // what the last stream captured
  bool live_ = false;       // the follower keeps current_ up to date
  bool present_ = true;     // the named device is among the sources
  platform::Ctx capture_;   // the running capture's context, for a recapture
  platform::LogLimiter noDefault_{std::chrono::minutes(1)};  // "cannot ask for the default output"
};

}  // namespace sender
