#include "platform/process/pactl.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_tool.h"

namespace platform {
namespace {

// Every pactl answer that is read, and every failure that is worded, comes from the
// one runner: what it returns, and the one wording of a failure.
TEST(RunPactl, AnswerOrFailureInOneWording) {
  const struct {
    const char* name;
    std::string script;
    PactlReason reason;
    bool ok;
    std::string text;  // the answer, or the failure's message
    ErrorKind kind;
  } cases[] = {
      // Its words are English whatever the user's language.
      {"answer in the C locale", "echo \"$LC_ALL $*\"", PactlReason::Said, true, "C get-default-sink\n",
       ErrorKind::Other},
      {"standard error stays out of the answer", "echo sink; echo noise >&2", PactlReason::Said, true, "sink\n",
       ErrorKind::Other},
      {"failure with pactl's reason", "echo partial; echo 'Connection failure: Connection refused' >&2; exit 1",
       PactlReason::Said, false, "exit status 1: Connection failure: Connection refused", ErrorKind::Other},
      {"only the last line of the reason", "printf 'first\\nlast\\n' >&2; exit 3", PactlReason::Said, false,
       "exit status 3: last", ErrorKind::Other},
      {"failure without a reason", "exit 1", PactlReason::Said, false, "exit status 1", ErrorKind::Other},
      {"reason left unsaid", "echo 'Connection refused' >&2; exit 1", PactlReason::Unsaid, false, "exit status 1",
       ErrorKind::Other},
      {"killed", "kill -9 $$", PactlReason::Said, false, "signal: killed", ErrorKind::Other},
      // Bounded as every one-shot run, and the bound's kind kept.
      {"too much output", "echo why >&2; /usr/bin/head -c 70000 /dev/zero", PactlReason::Said, false,
       "more than 64 KiB of output; killed: why", ErrorKind::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeToolDir fake;
    fake.Tool("pactl", c.script);
    auto ctx = Context::Background();
    auto r = RunPactl(*ctx, {"get-default-sink"}, c.reason);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value(), c.text);
    } else {
      EXPECT_EQ(r.error().Message(), c.text);
      EXPECT_EQ(r.error().Kind(), c.kind);
    }
  }
}

TEST(RunPactl, MissingToolAndEndedContext) {
  FakeToolDir fake;  // PATH holds no pactl
  auto ctx = Context::Background();
  auto missing = RunPactl(*ctx, {"info"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "exec: \"pactl\": executable file not found in $PATH");

  fake.Tool("pactl", "echo never");
  auto ended = Context::WithCancel(*ctx);
  ended->Cancel();
  auto canceled = RunPactl(*ended, {"info"});
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(canceled.error().IsCanceled());
}

}  // namespace
}  // namespace platform
