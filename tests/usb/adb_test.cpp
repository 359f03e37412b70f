/*
 * Drives the calls that run adb against shell scripts standing in for it, so neither a phone nor a
 * real adb is needed. FakeToolDir makes its directory the whole of PATH, and the scripts leave
 * their arguments or a sign of their start in files there, which the test reads back after the
 * call. PATH is state of the whole process, so the fake has to be in place before the call. The
 * cancellation tests add a FIFO and a second thread, because the call under test holds up the
 * first.
 */
#include "usb/adb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/core/context.h"
#include "support/fake_tool.h"

namespace {

using platform::Context;

// Records its arguments one per line, then behaves as the rest of the script says.
std::string RecordArgs(const std::string& rest) {
  // The redirection truncates the file on every run, so it shows the last run only. The quoted
  // "$@" keeps an argument with blanks on one line.
  return "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$DIR/args\"\n" + rest;
}

TEST(Available, FollowsPath) {
  FakeToolDir fake;
  EXPECT_FALSE(usb::Available());
  fake.Tool("adb", "exit 0");
  EXPECT_TRUE(usb::Available());
}

TEST(Available, RelativeEntryFirstCountsAsNotFound) {
  // The two fakes nest: absolute is destroyed first and puts back the PATH that relative had set,
  // then relative puts back the original. That also undoes the setenv calls below.
  FakeToolDir relative;
  relative.Tool("adb", "exit 0");
  FakeToolDir absolute;
  absolute.Tool("adb", "exit 0");
  // The same directory spelled relative to the working directory.
  std::string rel;
  // One "../" for each component climbs to the root: from /a/b the entry becomes "../../" followed
  // by the temporary directory's path without its leading slash.
  for (const auto& part : std::filesystem::current_path().relative_path()) {
    (void)part;
    rel += "../";
  }
  rel += std::filesystem::path(relative.Dir()).relative_path().string();
  setenv("PATH", (rel + ":" + absolute.Dir()).c_str(), 1);
  EXPECT_FALSE(usb::Available());
  setenv("PATH", (absolute.Dir() + ":" + rel).c_str(), 1);
  EXPECT_TRUE(usb::Available());
}

TEST(DeviceConnected, ReadsTheListOfASuccessfulRun) {
  auto ctx = Context::Background();
  FakeToolDir fake;
  fake.Tool("adb", RecordArgs("printf 'List of devices attached\\nSER1\\tdevice\\n\\n'\n"
                              "echo 'noise on stderr' >&2"));
  EXPECT_EQ(usb::DeviceConnected(*ctx), "SER1");
  EXPECT_EQ(fake.read("args"), "devices\n");
}

TEST(DeviceConnected, FailedRunIsNotParsed) {
  auto ctx = Context::Background();
  FakeToolDir fake;
  // The output names a ready device, so an empty answer can only come from the exit status.
  fake.Tool("adb", "printf 'List of devices attached\\nSER1\\tdevice\\n'\nexit 1");
  EXPECT_EQ(usb::DeviceConnected(*ctx), std::nullopt);
}

TEST(DeviceConnected, MissingAdb) {
  auto ctx = Context::Background();
  FakeToolDir fake;
  EXPECT_EQ(usb::DeviceConnected(*ctx), std::nullopt);
}

TEST(Forward, Arguments) {
  struct Case {
    std::string serial;
    int64_t port;
    std::string args;
  };
  // An empty serial must leave out -s altogether, not pass it with an empty argument.
  const Case cases[] = {
      {"", 45679, "forward\ntcp:45679\ntcp:45679\n"},
      {"SER1", 45679, "-s\nSER1\nforward\ntcp:45679\ntcp:45679\n"},
      {"127.0.0.1:5555", 1, "-s\n127.0.0.1:5555\nforward\ntcp:1\ntcp:1\n"},
  };
  auto ctx = Context::Background();
  FakeToolDir fake;
  fake.Tool("adb", RecordArgs("exit 0"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    platform::Status st = usb::Forward(*ctx, c.serial, c.port);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // status that is ok.
    EXPECT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(fake.read("args"), c.args);
  }
}

TEST(Forward, FailureCarriesExitStatusAndTrimmedOutput) {
  auto ctx = Context::Background();
  FakeToolDir fake;
  // Both streams land in one buffer in the order written; the surrounding blanks go.
  fake.Tool("adb", "printf ' \\n  first on stdout\\n'\n"
                   "printf 'adb: error: no devices/emulators found\\n\\n' >&2\n"
                   "exit 3");
  platform::Status st = usb::Forward(*ctx, "", 45679);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "adb forward failed: exit status 3: first on stdout\nadb: error: no devices/emulators found");
}

TEST(Forward, MissingAdbEndsInColonSpace) {
  auto ctx = Context::Background();
  FakeToolDir fake;
  platform::Status st = usb::Forward(*ctx, "SER1", 45679);
  ASSERT_FALSE(st.ok());
  const std::string& msg = st.error().Message();
  EXPECT_TRUE(msg.starts_with("adb forward failed: ")) << msg;
  // No child ran, so the place for its output after the last colon is empty.
  EXPECT_TRUE(msg.ends_with(": ")) << msg;
  EXPECT_NE(msg.find("not found"), std::string::npos) << msg;
}

TEST(RemoveForward, Arguments) {
  auto ctx = Context::Background();
  FakeToolDir fake;
  // The fake fails on both runs, yet the second call must still start adb with its own arguments.
  fake.Tool("adb", RecordArgs("echo 'error: listener not found' >&2\nexit 1"));
  usb::RemoveForward(*ctx, "SER1", 45679);
  EXPECT_EQ(fake.read("args"), "-s\nSER1\nforward\n--remove\ntcp:45679\n");
  usb::RemoveForward(*ctx, "", 45679);
  EXPECT_EQ(fake.read("args"), "forward\n--remove\ntcp:45679\n");
}

TEST(RemoveForward, MissingAdbReturnsNormally) {
  auto ctx = Context::Background();
  FakeToolDir fake;
  usb::RemoveForward(*ctx, "SER1", 45679);
  SUCCEED();
}

TEST(Cancellation, EndedContextStartsNoChild) {
  auto ctx = Context::Background();
  ctx->Cancel();
  FakeToolDir fake;
  // Had this script run, it would have left a file and named a ready device, so both checks below
  // would notice it.
  fake.Tool("adb", "touch \"$DIR/started\"\nprintf 'S\\tdevice\\n'");
  EXPECT_EQ(usb::DeviceConnected(*ctx), std::nullopt);
  platform::Status st = usb::Forward(*ctx, "", 45679);
  EXPECT_FALSE(st.ok());
  usb::RemoveForward(*ctx, "", 45679);
  EXPECT_EQ(fake.read("started"), "<missing>");
}

// Runs call while a fake adb that never ends is running, cancels the context once the
// child has announced its PID, and checks that the child is gone afterwards.
void CancelWhileRunning(const std::function<void(const Context&)>& call) {
  FakeToolDir fake;
  ASSERT_EQ(mkfifo(fake.Path("pid").c_str(), 0600), 0);
  // Opened before the child starts, so its write finds a reader.
  int fifo = open(fake.Path("pid").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A non-blocking open for reading succeeds with no writer yet. A blocking one would wait here
  // for a child that only starts inside call.
  ASSERT_GE(fifo, 0);
  // exec keeps the shell's PID, so the number announced belongs to the sleeping process itself.
  // The full path is needed because PATH holds nothing but the fake directory.
  fake.Tool("adb", "echo $$ > \"$DIR/pid\"\nexec /bin/sleep 60");

  auto ctx = Context::Background();
  // Written by the canceller and read only after join, so it needs no lock.
  pid_t child = -1;
  std::thread canceller([&] {
    // Bounded, so a broken fake cannot hang the test.
    auto never = Context::Background();
    if (platform::WaitFd(*never, fifo, POLLIN, std::chrono::seconds(20)) == platform::WaitResult::Ready) {
      char buf[32] = {};
      if (read(fifo, buf, sizeof buf - 1) > 0) child = static_cast<pid_t>(std::atoi(buf));
    }
    // Cancels even when no PID came, so that call can end; child then stays -1 and the check after
    // the join reports it.
    ctx->Cancel();
  });
  call(*ctx);
  canceller.join();
  close(fifo);

  // Must stop the test here, since kill with -1 would address every process it may signal.
  ASSERT_GT(child, 0);
  // Signal 0 only probes. A killed child that nobody has waited for would still be found, so ESRCH
  // shows that it was reaped too.
  EXPECT_EQ(kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Cancellation, KillsTheRunningChild) {
  CancelWhileRunning([](const Context& ctx) { EXPECT_EQ(usb::DeviceConnected(ctx), std::nullopt); });
  CancelWhileRunning([](const Context& ctx) {
    platform::Status st = usb::Forward(ctx, "SER1", 45679);
    // ASSERT leaves only this lambda; the checks after call in CancelWhileRunning still run.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "adb forward failed: signal: killed: ");
  });
  CancelWhileRunning([](const Context& ctx) { usb::RemoveForward(ctx, "SER1", 45679); });
}

}  // namespace
