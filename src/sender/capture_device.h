#pragma once
// Which source the streams capture, as the desktop changes under a long run.
//
// Without -device, serve mode captures the monitor of the default output as it is
// when each stream starts: the user may switch to headphones between two streams.
// While the follower's change events come, the follower's thread keeps the default
// here (one `pactl get-default-sink` per change of the sinks or the server, none
// per stream); else each stream start asks the server once.
//
// With -device, the named source is captured, and only while it is one: a stream
// starts on it only after one `pactl list short sources` shows it, since a server
// handed a name it does not know may link the capture to another sink's monitor
// without a word (PipeWire does), and the phone would get silence that looks like
// sound. When the device leaves under a running capture, the server moves that
// capture to its default output; when it returns, the running capture is started
// again on it (Recapture). "Left" is said only of a device that was there, "is back"
// only once a capture reads from it again.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "osvol/sink_choice.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/log_limit.h"

namespace sender {

class CaptureDevice final : public osvol::SinkChoice {
 public:
  // device: the source settled at start; named: given by -device (else it is the
  // default output's monitor, followed).
  CaptureDevice(std::string device, bool named);

  // The source for a stream starting now. Says "capturing from X (the default
  // output changed)" when it is another than the last stream's. A named device
  // that the server does not list as a source now is an error of kind Capture
  // (MissingDeviceLine's words), and no stream may start; when the sources cannot
  // be listed, the device is captured as given.
  platform::Result<std::string> ForStream(const platform::Context& ctx);

  // A context for one capture of a stream under ctx: cancelled (and so the
  // capture ended, to be started again) when the named device returns.
  platform::Ctx CaptureContext(const platform::Context& ctx);

  // Called by the packet loop when a capture from CaptureContext gives its first
  // bytes: a device that returned is said to be back only now.
  void CaptureRunning();

  // The follower's side: the default output's sink, or for a named device nullopt
  // (its sink is fixed) after checking whether it left or returned.
  std::optional<std::string> SinkNow(const platform::Context& ctx) override;
  void EventsLive(bool live) override;

  // The line for a stream whose source differs from the last one's.
  static std::string ChangedLine(const std::string& device);
  // The lines for a named device that left (whether a capture ran on it then),
  // and for one that a capture reads from again.
  static std::string LeftLine(const std::string& device, bool capturing);
  static std::string BackLine(const std::string& device);

 private:
  std::optional<std::string> DefaultNow(const platform::Context& ctx);
  void CheckPresence(const platform::Context& ctx);
  // What a listing of the sources showed of the named device; mu_ held.
  void Seen(bool here);

  const bool named_;
  std::mutex mu_;
  std::string current_;     // the default output's monitor as last known
  std::string lastStream_;  // what the last stream captured
  bool live_ = false;       // the follower keeps current_ up to date
  std::optional<bool> present_;  // the named device is among the sources; unknown until listed
  bool left_ = false;            // "left" was said, and it has not returned since
  bool backPending_ = false;     // it returned after it left; said when a capture reads it
  // The running capture's context, for a recapture; expired once its stream ended.
  std::weak_ptr<platform::Context> capture_;
  platform::LogLimiter noDefault_{std::chrono::minutes(1)};  // "cannot ask for the default output"
};

}  // namespace sender
