/*
 * Runs PactlWatch against a shell script that plays `pactl subscribe`, reads it until it ends, and
 * compares the merged changes and the reason for the end. FakeToolDir supplies the script,
 * TakeToTheEnd alternates between waiting on the watch's descriptor and Take, and Why is asked
 * after that.
 */
#include "osvol/pactl_watch.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/fake_tool.h"

namespace {

using platform::Context;

// Takes from the watch until it ends, merging what it reported on the way.
osvol::Changes TakeToTheEnd(const Context& ctx, osvol::ChangeWatch& w) {
  osvol::Changes all;
  // Two bounds keep a watch that does not end from hanging the test: 1000 takes, and 20 seconds
  // for each wait. Leaving by either one returns ended as false, which the caller reports.
  for (int i = 0; i < 1000 && !all.ended; ++i) {
    if (platform::WaitFd(ctx, w.Descriptor(), POLLIN, std::chrono::seconds(20)) != platform::WaitResult::Ready) break;
    // How the script's lines fall into takes is not fixed, so the flags are merged with or. Those
    // that arrive together with ended still count, as the loop looks at ended only after the
    // merge.
    osvol::Changes c = w.Take(ctx);
    all.heard |= c.heard;
    all.reread |= c.reread;
    all.resink |= c.resink;
    all.ended |= c.ended;
  }
  return all;
}

TEST(PactlWatch, ReadsSubscribeUntilItEnds) {
  struct Case {
    const char* name;
    std::string script;  // what `pactl subscribe` does
    // heard is set by a line that is an event, even a client line that asks for nothing. The rows
    // with resink have reread set too.
    bool heard, reread, resink;
    // The command, then how it ended, then its last words in quotes if there are some, from stderr
    // or from an unfinished line on stdout.
    std::string why;
  };
  const Case cases[] = {
      {"only client lines", "printf \"Event 'new' on client #1\\nEvent 'remove' on client #1\\n\"", true, false, false,
       "pactl subscribe: ended"},
      {"a sink changed, then the server went away",
       "printf \"Event 'change' on client #1\\nEvent 'change' on sink #0\\n\"\n"
       "echo 'Connection failure: Connection terminated' >&2\nexit 1",
       true, true, false, "pactl subscribe: exit status 1: \"Connection failure: Connection terminated\""},
      {"a line cut across two writes", "printf \"Event 'new' on si\"\n/bin/sleep 0.1\nprintf \"nk #3\\n\"", true, true,
       true, "pactl subscribe: ended"},
      {"the default sink changed", "echo \"Event 'change' on server #-1\"", true, true, true, "pactl subscribe: ended"},
      {"no subscribe at all", "echo 'No valid command specified.' >&2\nexit 1", false, false, false,
       "pactl subscribe: exit status 1: \"No valid command specified.\""},
      {"a last word without a line feed", "printf 'gone'", false, false, false, "pactl subscribe: ended: \"gone\""},
      {"an overlong line is no event",
       "i=0\nwhile [ $i -lt 300 ]; do printf 'xx'; i=$((i+1)); done\necho \"Event 'change' on sink #0\"", false,
       false, false, "pactl subscribe: ended"},
      {"the line after an overlong one counts",
       "i=0\nwhile [ $i -lt 300 ]; do printf 'xx'; i=$((i+1)); done\necho\necho \"Event 'change' on sink #0\"", true,
       true, false, "pactl subscribe: ended"},
      // Lines that are no event, without end: the watch follows nothing and is given up
      // (killed, not waited for), however it began.
      {"garbage without end", "while :; do echo 'garbage'; done", false, false, false,
       "pactl subscribe: prints lines that are no change event: \"garbage\""},
      {"garbage after an event", "echo \"Event 'change' on sink #0\"\nwhile :; do echo 'zz'; done", true, true, false,
       "pactl subscribe: prints lines that are no change event: \"zz\""},
      {"overlong garbage without end", "while :; do printf 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'; done", false, false, false,
       "pactl subscribe: prints lines that are no change event"},
  };
  FakeToolDir fake;
  auto ctx = Context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard exits with 2 for another subcommand, which would show in Why(). The same tool name
    // is written again for each row, so each watch runs its own script.
    fake.Tool("pactl", "[ \"$1\" = subscribe ] || exit 2\n" + c.script);
    auto w = osvol::PactlWatch::Start(*ctx);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    osvol::Changes got = TakeToTheEnd(*ctx, **w);
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(got.heard, c.heard);
    EXPECT_EQ(got.reread, c.reread);
    EXPECT_EQ(got.resink, c.resink);
    EXPECT_EQ((*w)->Why(), c.why);
  }
}

// The error comes from Start itself, before there is a watch to take from, and it opens with the
// command as the reasons from Why() do.
TEST(PactlWatch, MissingPactlCannotStart) {
  FakeToolDir empty;
  auto w = osvol::PactlWatch::Start(*Context::Background());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "pactl subscribe: exec: \"pactl\": executable file not found in $PATH");
}

}  // namespace
