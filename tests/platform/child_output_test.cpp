/*
 * Drains a non-blocking pipe into three kinds of sink: one that keeps the tail, one that keeps
 * output up to a limit, and one that splits lines. Each table row writes its bytes into a fresh
 * pipe, closes the write end or leaves it open, drains once, then compares both the outcome and
 * what the sink kept. The drain borrows a buffer from the sink with Space, reports the bytes
 * placed there with Took, and stops when Took returns false.
 */
#include "platform/process/child_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process/line_reader.h"

namespace {

using platform::Drained;

// A sink that cuts what it reads into lines, as a watch that reads a tool's lines does;
// it refuses more after `stopAfter` lines.
struct LinesSink {
  // Lines are cut at 16 bytes, so the row with 40 letters yields one marked line of 16 and drops
  // the other 24.
  platform::LineReader reader{16};
  std::vector<std::string> lines;
  size_t stopAfter = SIZE_MAX;
  std::span<char> Space() { return reader.Space(); }
  // Takes out the finished lines before it answers, so a refusal loses none from the same read.
  // With stopAfter 1, "a\nb\n" gives two lines, and 2 < 1 refuses.
  bool Took(size_t n) {
    reader.Commit(n);
    while (auto l = reader.Next()) lines.push_back(l->cut ? "CUT:" + std::string(l->text) : std::string(l->text));
    return lines.size() < stopAfter;
  }
};

std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "|";
  return s;
}

TEST(Drain, BoundsTailAndLines) {
  enum class Sink { Tail, Bounded, Lines };
  // 10012 bytes, so reads of 4096 need three turns. With a limit of 4196 the second read would
  // reach 8192 and is refused whole, leaving 4096; with two reads allowed, 8192 bytes are kept and
  // 1820 wait.
  const std::string big = std::string(6000, 'a') + std::string(4000, 'b') + "\nlast words\n";
  struct Case {
    const char* name;
    Sink sink;
    std::string written;
    bool closed;  // the writer closed its end
    int maxReads;
    size_t limitOrStop;  // Bounded: its limit; Lines: lines before it refuses
    Drained want;
    std::string wantKept;  // Tail: what is kept; Bounded: the text; Lines: the lines joined
  } cases[] = {
      {"nothing yet", Sink::Tail, "", false, platform::kReadsPerDrain, 0, Drained::Empty, ""},
      {"the end of output", Sink::Tail, "bye\n", true, platform::kReadsPerDrain, 0, Drained::Ended, "bye\n"},
      {"the tail keeps the last 4 KiB", Sink::Tail, big, true, platform::kUntilEmpty, 0, Drained::Ended,
       big.substr(big.size() - platform::OutputTail::Capacity)},
      {"whole output under its limit", Sink::Bounded, "answer\n", true, platform::kReadsPerDrain, 64, Drained::Ended,
       "answer\n"},
      {"output exactly at its limit", Sink::Bounded, std::string(64, 'x'), false, platform::kReadsPerDrain, 64,
       Drained::Empty, std::string(64, 'x')},
      {"the read past the limit is refused", Sink::Bounded, big, true, platform::kReadsPerDrain, 4096 + 100,
       Drained::Refused, big.substr(0, 4096)},
      {"reads are bounded: the rest waits", Sink::Bounded, big, true, 2, SIZE_MAX, Drained::Empty, big.substr(0, 8192)},
      {"lines across reads", Sink::Lines, "one\r\ntwo\nthr", true, platform::kReadsPerDrain, SIZE_MAX, Drained::Ended,
       "one|two|"},
      {"a long line is cut", Sink::Lines, std::string(40, 'l') + "\nok\n", false, platform::kReadsPerDrain, SIZE_MAX,
       Drained::Empty, "CUT:" + std::string(16, 'l') + "|ok|"},
      {"the sink stops the drain", Sink::Lines, "a\nb\n", true, platform::kReadsPerDrain, 1, Drained::Refused, "a|b|"},
  };
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // Without this, rows whose writer stays open would block in read instead of reporting Empty.
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    // One thread writes everything before it reads, so a row's text must fit in the pipe's buffer
    // or this call would hang.
    ASSERT_EQ(write(p[1], c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size())) << c.name;
    if (c.closed) close(p[1]);

    platform::OutputTail tail;
    platform::BoundedOutput bounded(c.limitOrStop);
    LinesSink lines;
    lines.stopAfter = c.limitOrStop;
    platform::Result<Drained> got = c.sink == Sink::Tail      ? platform::Drain(p[0], tail, c.maxReads)
                                    : c.sink == Sink::Bounded ? platform::Drain(p[0], bounded, c.maxReads)
                                                              : platform::Drain(p[0], lines, c.maxReads);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    const std::string kept = c.sink == Sink::Tail      ? std::string(tail.Kept())
                             : c.sink == Sink::Bounded ? std::move(bounded).Take()
                                                       : Join(lines.lines);
    EXPECT_EQ(kept, c.wantKept) << c.name;
    close(p[0]);
    if (!c.closed) close(p[1]);
  }
}

TEST(Drain, AFailedReadIsAnError) {
  platform::OutputTail tail;
  // No descriptor has the number -1, so the read fails outright, which must not look like Empty or
  // Ended.
  platform::Result<Drained> got = platform::Drain(-1, tail);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("read"), std::string::npos) << got.error().Message();
}

}  // namespace
