#include "capture/reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/process/child_output.h"
#include "platform/process/io.h"
#include "proto/packet.h"

namespace capture {

std::vector<std::string> ParecArgs(const Source& src) {
  std::vector<std::string> args = {
      "--format=s16le",
      fmt::format("--rate={}", proto::SampleRate),
      fmt::format("--channels={}", proto::Channels),
      "--latency-msec=20",
  };
  if (!src.Device.empty()) args.push_back("--device=" + src.Device);
  return args;
}

platform::Result<Capture> Reader(const platform::Context& ctx, const Source& src) {
  auto child = platform::Child::Start(ctx, "parec", ParecArgs(src), platform::Output::Separate);
  if (!child.ok()) {
    const auto& err = child.error();
    if (err.Is(platform::ErrorKind::PipeBroken)) return platform::Error::Wrap("stdout pipe", err);
    return platform::Error::Wrap("start parec (is PulseAudio/PipeWire running?)", err);
  }
  // Our ends of the pipes are non-blocking: reads try first and poll only when
  // nothing is ready.
  return Capture(std::move(child.value()));
}

platform::Result<size_t> Capture::ReadSome(const platform::Context& ctx, std::span<const iovec> bufs) {
  for (;;) {
    platform::Result<std::optional<size_t>> n = platform::ReadNow(child_.OutputFd(), bufs);
    if (!n.ok()) return n.error();
    if (*n) return **n;
    // Nothing there: wait for audio, taking in what the child says meanwhile so a
    // full standard error pipe can never stall it.
    pollfd fds[2] = {{child_.OutputFd(), POLLIN, 0}, {child_.ErrorsFd(), POLLIN, 0}};
    switch (platform::WaitAny(ctx, fds, platform::Duration(-1))) {
      case platform::WaitResult::Canceled: return ctx.Err();
      case platform::WaitResult::Error: return platform::SysError("poll", errno);
      case platform::WaitResult::Timeout:
      case platform::WaitResult::Ready: break;
    }
    if (fds[1].revents != 0) platform::ReadErrors(child_, tail_);
  }
}

platform::Status Capture::Ended(const platform::Context& ctx) {
  if (stopped_) return {};
  const platform::WaitResult w = platform::AwaitExit(ctx, child_, tail_);
  if (w == platform::WaitResult::Canceled) return ctx.Err();
  // Output closed yet still running (or the wait failed): the capture has ended
  // all the same, and stop() kills it.
  if (w != platform::WaitResult::Ready) return {};
  stopped_ = true;
  platform::Status st = child_.Wait();
  child_.CloseOutput();
  if (st.ok()) return {};
  // A terminal's Ctrl-C reaches parec too: the stream ends by cancellation then.
  if (ctx.Done()) return ctx.Err();
  const std::string line = tail_.LastLine();
  std::string msg = fmt::format("capture: parec exited: {}", st.error().Message());
  if (!line.empty()) msg += ": " + line;
  return platform::Error(std::move(msg));
}

platform::Status Capture::stop() {
  if (stopped_) return {};
  stopped_ = true;
  child_.Kill();
  platform::Status st = child_.Wait();
  child_.CloseOutput();
  return st;
}

}  // namespace capture
