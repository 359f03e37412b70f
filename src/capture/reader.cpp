#include "capture/reader.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "platform/io.h"
#include "proto/packet.h"

namespace capture {

std::vector<std::string> parecArgs(const Source& src) {
  std::vector<std::string> args = {
      "--format=s16le",
      fmt::format("--rate={}", proto::SampleRate),
      fmt::format("--channels={}", proto::Channels),
      "--latency-msec=20",
  };
  if (!src.Device.empty()) args.push_back("--device=" + src.Device);
  return args;
}

platform::Result<Capture> Capture::Start(const platform::Context& ctx, const Source& src) {
  auto child = platform::Child::Start(ctx, "parec", parecArgs(src), platform::Output::Stdout);
  if (!child.ok()) {
    const auto& err = child.error();
    if (err.is(platform::ErrorKind::PipeBroken)) return platform::Error::Wrap("stdout pipe", err);
    return platform::Error::Wrap("start parec (is PulseAudio/PipeWire running?)", err);
  }
  // Our end of the pipe only: reads then try first and poll only when nothing is ready.
  fcntl(child->output(), F_SETFL, fcntl(child->output(), F_GETFL) | O_NONBLOCK);
  return Capture(std::move(child.value()));
}

platform::Result<size_t> Capture::readSome(const platform::Context& ctx, std::span<const iovec> bufs) {
  return platform::ReadSome(ctx, child_.output(), bufs);
}

platform::Status Capture::stop() {
  if (stopped_) return {};
  stopped_ = true;
  child_.kill();
  platform::Status st = child_.wait();
  child_.closeOutput();
  return st;
}

}  // namespace capture

