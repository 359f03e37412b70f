#pragma once
// Plays the received sound through pacat, fed through a pipe. The receiver never
// waits for it: what the pipe cannot take at once is dropped, in whole frames, so
// a stalled sound server costs sound, not packets. The pipe holds a second of
// sound, so the first packets wait there while pacat starts.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/child.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace receiver {

class Player {
 public:
  // The player's command line, after the tool's name.
  static std::vector<std::string> Args();

  // Starts tool (pacat; tests name another) under ctx. SIGPIPE must be ignored
  // (platform::IgnoreBrokenPipe) before the first Write.
  static platform::Result<Player> Start(const platform::Context& ctx, std::string_view tool = "pacat");

  // Hands over the whole frames of pcm. Fails once the player has stopped reading
  // (it ended); nothing more should be written then.
  platform::Status Write(std::span<const uint8_t> pcm);

  // Ends the player: closes its input so it plays out what it holds, waits for it
  // at most grace (at once killed when ctx has ended or ends), and returns how it
  // ended ("exit status N", "signal: killed").
  platform::Status Finish(const platform::Context& ctx, platform::Duration grace);

  // Whether Finish was called.
  bool Ended() const { return ended_; }
  // Whether the player has exited by itself (tested without waiting; false once
  // ctx has ended, when the player is killed anyway).
  bool Exited(const platform::Context& ctx) const;
  // Readable once the player has exited.
  int ExitFd() const { return child_.Pidfd(); }
  // Bytes dropped because the pipe was full.
  uint64_t DroppedBytes() const { return dropped_; }

 private:
  explicit Player(platform::Child child) : child_(std::move(child)) {}
  // Writes what the pipe takes now; how many bytes, or the write error.
  platform::Result<size_t> WriteSome(std::span<const uint8_t> bytes);

  platform::Child child_;
  // The rest of a frame cut by a short write: it goes first next time, so the
  // player never loses its place in the frames.
  std::array<uint8_t, 4> carry_{};
  size_t carried_ = 0;
  uint64_t dropped_ = 0;
  bool ended_ = false;
};

}  // namespace receiver
