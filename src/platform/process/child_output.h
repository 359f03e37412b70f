#pragma once
// The one reader of what a child writes. Drain owns the read loop: reads that never
// wait, a bounded number per call, into a sink that supplies only where the bytes go
// and what they mean (a kept tail, the whole output up to a limit, lines or frames
// for a parser). With it, the grace a child gets to exit once its output has ended.

#include <array>
#include <climits>
#include <concepts>
#include <cstddef>
#include <span>
#include <string>

#include "platform/process/child.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/process/io.h"
#include "platform/process/output_tail.h"

namespace platform {

// How long a child whose output has ended may take to exit before it counts as
// hung (and is killed).
inline constexpr Duration kExitGrace = std::chrono::seconds(1);

// Reads per Drain unless its caller says otherwise: a child that never stops
// writing must not hold its reader. What is left stays readable for the next wake.
inline constexpr int kReadsPerDrain = 16;
// For the last read of a child that has exited: everything it left in the pipe.
inline constexpr int kUntilEmpty = INT_MAX;

// Where Drain puts what it reads: Space() is where the next read goes (never empty),
// Took(n) says that n bytes came there and returns false to stop the drain.
template <class S>
concept OutputSink = requires(S& sink, size_t n) {
  { sink.Space() } -> std::convertible_to<std::span<char>>;
  { sink.Took(n) } -> std::same_as<bool>;
};

// Why a drain stopped, unless a read failed.
enum class Drained {
  Empty,    // nothing there now, or maxReads reads done: wait for the descriptor again
  Refused,  // the sink took no more
  Ended,    // the end of the output: the child closed its end
};

// Reads the non-blocking fd into sink until one of Drained, or a read error.
template <OutputSink S>
Result<Drained> Drain(int fd, S& sink, int maxReads = kReadsPerDrain) {
  for (int i = 0; i < maxReads; ++i) {
    Result<std::optional<size_t>> n = ReadNow(fd, sink.Space());
    if (!n.ok()) return n.error();
    if (!*n) return Drained::Empty;
    if (**n == 0) return Drained::Ended;
    if (!sink.Took(**n)) return Drained::Refused;
  }
  return Drained::Empty;
}

// A sink that keeps the whole output, up to limit bytes; the read that would pass
// the limit is refused and not kept.
class BoundedOutput {
 public:
  explicit BoundedOutput(size_t limit) : limit_(limit) {}
  std::span<char> Space() { return buf_; }
  bool Took(size_t n);
  std::string Take() && { return std::move(text_); }

 private:
  size_t limit_;
  std::string text_;
  std::array<char, 4096> buf_;
};

// Reads the child's standard error (Output::Separate) into tail, and closes it at
// its end so that polls skip it. A failed read is tried again on the next wake.
void ReadErrors(Child& child, OutputTail& tail, int maxReads = kReadsPerDrain);

// Waits up to kExitGrace for the child to exit, reading its standard error into
// tail meanwhile so that a child saying its last words into a full pipe is not
// held. Ready: it exited and tail holds all it wrote; else Timeout, Canceled or
// Error. Kills nothing and reaps nothing.
WaitResult AwaitExit(const Context& ctx, Child& child, OutputTail& errors);

// The child's output ended, so it is ending: waits up to kExitGrace for it to exit,
// kills it when it has not or ctx ended first, and reaps it. The result is that of
// Child::Wait.
Status ReapAfterGrace(const Context& ctx, Child& child);

}  // namespace platform
