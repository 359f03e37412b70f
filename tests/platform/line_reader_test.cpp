/*
 * Checks a reader that splits a byte stream into lines of bounded length. Space lends free buffer,
 * Commit says how many bytes were put there, Next hands out lines until none is ready, and Rest
 * gives the unfinished end. Feed drives these from memory; the last test uses Fill, which reads
 * from a descriptor itself.
 */
#include "platform/process/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using platform::LineReader;

// What a reader hands out: whole lines as they are, cut ones marked, then the rest.
struct Seen {
  std::vector<std::string> lines;
  std::string rest;
};

// The prefix puts the cut flag into the string, so one comparison covers both text and flag.
std::string Show(const LineReader::Line& l) { return l.cut ? "CUT:" + std::string(l.text) : std::string(l.text); }

// Feeds the chunks one after the other, each as far as the free space takes it, and
// takes the lines after every step, as a reader of a pipe does.
Seen Feed(size_t maxLine, const std::vector<std::string>& chunks) {
  LineReader r(maxLine);
  Seen seen;
  auto take = [&] {
    while (auto l = r.Next()) seen.lines.push_back(Show(*l));
  };
  for (const std::string& chunk : chunks) {
    // A chunk may exceed the free space, so it goes in piece by piece. Taking lines after each
    // piece makes room again; if Space came back empty, n would be 0 and this loop would never
    // end.
    for (size_t off = 0; off < chunk.size();) {
      std::span<char> space = r.Space();
      const size_t n = std::min(space.size(), chunk.size() - off);
      std::memcpy(space.data(), chunk.data() + off, n);
      r.Commit(n);
      off += n;
      take();
    }
  }
  // Asked for only after the last lines are taken, so it holds just what no line feed ended.
  seen.rest = r.Rest();
  return seen;
}

TEST(LineReader, SplitsLines) {
  const std::string longest(8, 'x');
  const std::string long9(9, 'y');
  const std::string cut = "CUT:" + long9.substr(0, 8);
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string rest;
  } cases[] = {
      {"nothing", {}, {}, ""},
      {"whole lines", {"a\nbb\n"}, {"a", "bb"}, ""},
      {"empty lines count", {"\n\na\n"}, {"", "", "a"}, ""},
      {"a line across reads", {"ab", "c", "d\ne"}, {"abcd"}, "e"},
      {"crlf", {"a\r\nb\r", "\n"}, {"a", "b"}, ""},
      {"only the carriage return before the line feed goes", {"a\r\r\n\rb\n"}, {"a\r", "\rb"}, ""},
      {"end of input mid-line", {"a\nlast"}, {"a"}, "last"},
      {"end of input after a carriage return", {"m\r"}, {}, "m"},
      {"the longest line", {longest + "\n"}, {longest}, ""},
      {"the longest line with crlf counts its carriage return", {"1234567\r\n"}, {"1234567"}, ""},
      {"one byte too long, whole in one read", {long9 + "\nok\n"}, {cut, "ok"}, ""},
      {"too long, cut before its end comes", {long9}, {cut}, ""},
      {"the rest of a cut line is dropped across reads", {long9, "zzzz", "zz\nok\n"}, {cut, "ok"}, ""},
      {"a cut line at the end of input leaves no rest", {"ok\n" + long9 + "tail"}, {"ok", cut}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a limit of 8, "1234567\r" just fits and comes out as 7 characters, because the carriage
    // return counts until it is stripped. Nine y's come out cut to 8 before any line feed arrives,
    // and what follows up to the next line feed is dropped.
    Seen seen = Feed(8, c.chunks);
    EXPECT_EQ(seen.lines, c.lines);
    EXPECT_EQ(seen.rest, c.rest);
  }
}

TEST(LineReader, LinesAtTheLimitFillTheBufferAgainAndAgain) {
  // Each line takes the whole buffer with its line feed: the space must come back each time.
  const size_t maxLine = 65535;
  std::vector<std::string> chunks;
  std::vector<std::string> want;
  // A different letter for each line, so bytes left over from an earlier one would show.
  for (char c : {'a', 'b', 'c'}) {
    want.emplace_back(maxLine, c);
    chunks.push_back(want.back() + "\n");
  }
  Seen seen = Feed(maxLine, chunks);
  EXPECT_EQ(seen.lines, want);
  EXPECT_EQ(seen.rest, "");
}

TEST(LineReader, FillsFromAPipe) {
  int p[2];
  // Non-blocking, so that Fill on an empty pipe returns nullopt instead of hanging.
  ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  LineReader r(512);
  auto n = r.Fill(p[0]);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, std::nullopt) << "nothing written yet";

  ASSERT_EQ(write(p[1], "one\ntw", 6), 6);
  n = r.Fill(p[0]);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 6u);
  auto line = r.Next();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "one");
  // "tw" has no line feed yet, so it stays in the reader until the next Fill adds to it.
  EXPECT_FALSE(r.Next());

  ASSERT_EQ(write(p[1], "o", 1), 1);
  close(p[1]);
  // The byte written before the close is still delivered; the end shows as 0 only on the following
  // Fill.
  n = r.Fill(p[0]);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  EXPECT_FALSE(r.Next());
  n = r.Fill(p[0]);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u) << "end of input";
  EXPECT_EQ(r.Rest(), "two");
  close(p[0]);

  // Nothing here has opened a descriptor since the close, so the old number is invalid and the
  // read fails.
  EXPECT_FALSE(r.Fill(p[0]).ok()) << "a closed descriptor is an error, not the end";
}

}  // namespace
