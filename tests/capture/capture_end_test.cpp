// How a capture ends: the child's own exit decides whether it is an error, and its
// standard error is kept only to say why.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "capture/reader.h"
#include "platform/process/child_output.h"
#include "../support/fake_tool.h"

namespace {

using namespace std::chrono_literals;

// Runs a fake parec to the end of its output; returns what Ended() said.
struct Ran {
  size_t bytes = 0;
  platform::Status end;
};
Ran RunToEnd(const platform::Context& ctx) {
  Ran r;
  auto cap = capture::Reader(ctx, {"S.monitor"});
  if (!cap.ok()) {
    r.end = cap.error();
    return r;
  }
  char buf[4096];
  for (;;) {
    iovec iov{buf, sizeof buf};
    auto got = cap->ReadSome(ctx, {&iov, 1});
    if (!got.ok()) {
      r.end = got.error();
      return r;
    }
    if (got.value() == 0) break;
    r.bytes += got.value();
  }
  r.end = cap->Ended(ctx);
  return r;
}

TEST(CaptureEnd, ExitDecides) {
  struct Case {
    const char* name;
    const char* script;
    size_t bytes;
    const char* want;  // empty: no error
  } cases[] = {
      {"exit 0, messages not shown", "printf 'abcd'; echo 'some warning' >&2; exit 0", 4, ""},
      {"exit 1 with its last line",
       "echo 'Connection failure: Connection refused' >&2; exit 1", 0,
       "capture: parec exited: exit status 1: Connection failure: Connection refused"},
      {"exit 1 after audio, several lines", "printf 'abcdefgh'; printf 'one\\ntwo\\n\\n' >&2; exit 1", 8,
       "capture: parec exited: exit status 1: two"},
      {"exit 1, silent", "exit 1", 0, "capture: parec exited: exit status 1"},
      {"killed by someone else", "echo 'about to go' >&2; kill -9 $$", 0,
       "capture: parec exited: signal: killed: about to go"},
      {"output closed, still running", "printf 'ab'; exec >&-; exec /bin/sleep 30", 2, ""},
  };
  auto ctx = platform::Context::Background();
  for (const auto& c : cases) {
    FakeToolDir tools;
    tools.Tool("parec", c.script);
    const auto t0 = std::chrono::steady_clock::now();
    Ran r = RunToEnd(*ctx);
    EXPECT_EQ(r.bytes, c.bytes) << c.name;
    EXPECT_EQ(r.end.ok() ? "" : r.end.error().Message(), c.want) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, platform::kExitGrace + 2s) << c.name;
  }
}

TEST(CaptureEnd, ChattyChildDoesNotStall) {
  // More than a pipe holds on standard error before any audio: it must be read
  // while we wait for the audio, or the child blocks for ever.
  FakeToolDir tools;
  tools.Tool("parec",
             "i=0; while [ $i -lt 2000 ]; do echo \"warning $i: underrun, filler filler filler filler\" >&2; "
             "i=$((i+1)); done; printf 'abcd'; exit 0");
  auto ctx = platform::Context::Background();
  Ran r = RunToEnd(*ctx);
  EXPECT_EQ(r.bytes, 4u);
  EXPECT_TRUE(r.end.ok()) << r.end.error().Message();
}

TEST(CaptureEnd, CancelledIsNotAFailure) {
  FakeToolDir tools;
  tools.Tool("parec", "echo 'Connection failure' >&2; exit 1");
  auto ctx = platform::Context::Background();
  auto cap = capture::Reader(*ctx, {""});
  ASSERT_TRUE(cap.ok());
  char buf[16];
  iovec iov{buf, sizeof buf};
  auto got = cap->ReadSome(*ctx, {&iov, 1});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got.value(), 0u);
  ctx->Cancel();
  platform::Status st = cap->Ended(*ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().IsCanceled()) << st.error().Message();
}

}  // namespace
