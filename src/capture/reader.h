#pragma once
// The capture child: `parec` recording one monitor source as raw PCM on its stdout.

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/process/output_tail.h"
#include "platform/process/child.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace capture {

struct Source {
  std::string Device;  // the monitor source; empty means parec's own default
};

// The arguments parec gets for src: s16le, 48000 Hz, 2 channels, 20 ms latency and,
// when a device is named, --device=.
std::vector<std::string> ParecArgs(const Source& src);

// A running capture child. Reads wait beside the context, so cancellation ends them.
// Its standard error is kept (the last few KiB) and shown only when it fails.
class Capture {
 public:
  Capture(Capture&&) = default;
  Capture& operator=(Capture&&) = default;
  ~Capture() { (void)stop(); }

  // Reads what the capture has ready into bufs (waiting only when nothing is): the
  // bytes read, 0 at the end of the capture, or the context's or the read's error.
  // A read that finds data costs one system call.
  platform::Result<size_t> ReadSome(const platform::Context& ctx, std::span<const iovec> bufs);
  // After ReadSome returned 0: waits briefly (platform::kExitGrace) for the child
  // to exit and reaps it. No error when it exited with status 0 or does not exit in
  // time; the context's error when ctx has ended; else "capture: parec exited:
  // <status>: <last line of its standard error>".
  platform::Status Ended(const platform::Context& ctx);
  // Kills the child, reaps it and closes the pipe; returns the wait's error. Later
  // calls do nothing.
  platform::Status stop();

 private:
  friend platform::Result<Capture> Reader(const platform::Context& ctx, const Source& src);
  explicit Capture(platform::Child child) : child_(std::move(child)) {}
  platform::Child child_;
  bool stopped_ = false;
  platform::OutputTail tail_;
};

// Starts parec for src under ctx: the capture child. Does not wait for any audio.
platform::Result<Capture> Reader(const platform::Context& ctx, const Source& src);

}  // namespace capture
