#include "player.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/core/log.h"
#include "proto/packet.h"

namespace receiver {
namespace {

// A second of sound, in bytes.
constexpr int StartupRoom = proto::SampleRate * static_cast<int>(proto::FrameSize);

}  // namespace

std::vector<std::string> Player::Args() {
  return {"--raw", "--format=s16le", fmt::format("--rate={}", proto::SampleRate),
          fmt::format("--channels={}", proto::Channels), "--latency-msec=60"};
}

platform::Result<Player> Player::Start(const platform::Context& ctx, std::string_view tool) {
  auto child = platform::Child::Start(ctx, tool, Args(), platform::Output::Discard, platform::Input::Pipe);
  if (!child.ok()) return child.error();
  // Only our end turns non-blocking: the player reads its standard input as usual.
  const int fd = child->InputFd();
  // Room for a second of sound: the player takes a while to reach the sound server
  // before it reads anything, and the pipe's default 64 KiB is gone in a third of a
  // second.
  if (fcntl(fd, F_SETPIPE_SZ, StartupRoom) < 0) {
    platform::Log("play: {} (sound may be dropped while pacat starts)", platform::SysError("pipe size", errno).Message());
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    child->Kill();
    (void)child->Wait();
    return platform::SysError("pipe", err);
  }
  return Player(std::move(child.value()));
}

platform::Result<size_t> Player::WriteSome(std::span<const uint8_t> bytes) {
  for (;;) {
    const ssize_t n = ::write(child_.InputFd(), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return size_t{0};
    return platform::SysError("write", errno);
  }
}

platform::Status Player::Write(std::span<const uint8_t> pcm) {
  if (ended_) return platform::Error("write: player ended");
  pcm = pcm.first(pcm.size() - pcm.size() % proto::FrameSize);
  if (carried_ > 0) {
    auto n = WriteSome(std::span<const uint8_t>(carry_.data(), carried_));
    if (!n.ok()) return n.error();
    std::copy(carry_.begin() + static_cast<std::ptrdiff_t>(n.value()), carry_.begin() + static_cast<std::ptrdiff_t>(carried_),
              carry_.begin());
    carried_ -= n.value();
    if (carried_ > 0) {
      dropped_ += pcm.size();
      return {};
    }
  }
  if (pcm.empty()) return {};
  auto n = WriteSome(pcm);
  if (!n.ok()) return n.error();
  const size_t written = n.value();
  if (written < pcm.size()) {
    // Finish the frame that was cut; drop the frames after it.
    const size_t cut = written % proto::FrameSize;
    if (cut > 0) {
      carried_ = proto::FrameSize - cut;
      std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(written), carried_, carry_.begin());
    }
    dropped_ += pcm.size() - written - carried_;
  }
  return {};
}

bool Player::Exited(const platform::Context& ctx) const {
  if (ended_) return true;
  return platform::WaitFd(ctx, child_.Pidfd(), POLLIN, platform::Duration(0)) == platform::WaitResult::Ready;
}

platform::Status Player::Finish(const platform::Context& ctx, platform::Duration grace) {
  if (ended_) return platform::Error("player already ended");
  ended_ = true;
  child_.CloseInput();
  if (ctx.Done() || platform::WaitFd(ctx, child_.Pidfd(), POLLIN, grace) != platform::WaitResult::Ready) {
    child_.Kill();
  }
  return child_.Wait();
}

}  // namespace receiver
