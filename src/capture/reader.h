#pragma once
// The capture child: `parec` recording one monitor source as raw PCM on its stdout.

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/child.h"
#include "platform/context.h"
#include "platform/error.h"

namespace capture {

struct Source {
  std::string Device;  // the monitor source; empty means parec's own default
};

// The arguments parec gets for src: s16le, 48000 Hz, 2 channels, 20 ms latency and,
// when a device is named, --device=.
std::vector<std::string> parecArgs(const Source& src);

// A running capture child. Reads wait beside the context, so cancellation ends them.
class Capture {
 public:
  // Starts parec for src under ctx. Does not wait for any audio.
  static platform::Result<Capture> Start(const platform::Context& ctx, const Source& src);

  Capture(Capture&&) = default;
  Capture& operator=(Capture&&) = default;
  ~Capture() { (void)stop(); }

  // Reads what the capture has ready into bufs (waiting only when nothing is): the
  // bytes read, 0 at the end of the capture, or the context's or the read's error.
  platform::Result<size_t> readSome(const platform::Context& ctx, std::span<const iovec> bufs);
  // Kills the child, reaps it and closes the pipe; returns the wait's error. Later
  // calls do nothing.
  platform::Status stop();

 private:
  explicit Capture(platform::Child child) : child_(std::move(child)) {}
  platform::Child child_;
  bool stopped_ = false;
};

}  // namespace capture
