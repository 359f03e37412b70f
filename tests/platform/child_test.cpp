#include "platform/process/child.h"
#include "platform/process/run.h"

#include "support/fake_tool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <poll.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Folders of tool scripts; each test points PATH at the folders it chooses.
class ToolDir : public ::testing::Test {
 protected:
  std::string Dir(const std::string& name) { return tools_.Folder(name); }
  void Script(const std::string& d, const std::string& name, const std::string& body, bool exec = true) {
    tools_.ToolIn(d, name, body, exec);
  }
  FakeToolDir tools_;
};

TEST_F(ToolDir, LookPathFirstMatchDecides) {
  std::string a = Dir("a"), b = Dir("b"), noexec = Dir("noexec"), asdir = Dir("asdir");
  Script(a, "tool", "exit 0");
  Script(b, "tool", "exit 0");
  Script(noexec, "tool", "exit 0", false);
  fs::create_directories(asdir + "/tool");

  setenv("PATH", (noexec + ":" + asdir + ":" + b + ":" + a).c_str(), 1);
  auto found = platform::LookPath("tool");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(found.value(), b + "/tool");
}

TEST_F(ToolDir, LookPathRefusesRelativeMatches) {
  std::string a = Dir("a");
  Script(a, "tool", "exit 0");
  std::string oldCwd = fs::current_path();
  fs::current_path(a);
  struct Case {
    std::string path;
    bool found;
  } cases[] = {
      {":" + a, false},   // the empty entry means "." and matches first
      {"." + std::string(":") + a, false},
      {a + ":", true},    // the absolute entry matches before the empty one
      {"", false},
  };
  for (const auto& c : cases) {
    setenv("PATH", c.path.c_str(), 1);
    auto r = platform::LookPath("tool");
    EXPECT_EQ(r.ok(), c.found) << "PATH=" << c.path;
    if (!c.found) {
      EXPECT_NE(r.error().Message().find("exec: \"tool\""), std::string::npos);
    }
  }
  fs::current_path(oldCwd);
}

TEST_F(ToolDir, RunCollectsOutputAndStatus) {
  std::string a = Dir("a");
  Script(a, "talk", "echo out; echo err >&2; exit ${1:-0}");
  setenv("PATH", a.c_str(), 1);
  auto ctx = platform::Context::Background();

  auto out = platform::Run(*ctx, "talk", {}, platform::Output::Stdout);
  EXPECT_TRUE(out.status.ok());
  EXPECT_EQ(out.output, "out\n");

  auto both = platform::Run(*ctx, "talk", {"3"}, platform::Output::Combined);
  ASSERT_FALSE(both.status.ok());
  EXPECT_EQ(both.status.error().Message(), "exit status 3");
  EXPECT_EQ(both.output, "out\nerr\n");

  // Separate: the output stays clean, and the last error line says why.
  Script(a, "whine", "echo sink; printf 'first\\nConnection failure: refused\\n\\n' >&2; exit 1");
  auto apart = platform::Run(*ctx, "whine", {}, platform::Output::Separate);
  ASSERT_FALSE(apart.status.ok());
  EXPECT_EQ(apart.output, "sink\n");
  EXPECT_EQ(apart.errorLine, "Connection failure: refused");

  auto missing = platform::Run(*ctx, "nosuchtool", {}, platform::Output::Discard);
  ASSERT_FALSE(missing.status.ok());
  EXPECT_EQ(missing.status.error().Message(), "exec: \"nosuchtool\": executable file not found in $PATH");
}

TEST_F(ToolDir, ArgumentsPassWithoutShell) {
  std::string a = Dir("a");
  Script(a, "args", "for x in \"$@\"; do printf '[%s]' \"$x\"; done");
  setenv("PATH", a.c_str(), 1);
  auto ctx = platform::Context::Background();
  auto r = platform::Run(*ctx, "args", {"a b", "$(id)", "", ";x"}, platform::Output::Stdout);
  EXPECT_EQ(r.output, "[a b][$(id)][][;x]");
}

// Entries given for one child are added, or replace the inherited ones, for that
// child alone; the rest of the environment passes unchanged.
TEST_F(ToolDir, ExtraEnvironmentIsForThatChildOnly) {
  std::string a = Dir("a");
  Script(a, "env", "printf '%s|%s|%s|%s' \"${LC_ALL-unset}\" \"${LANG-unset}\" \"${ORVT_NEW-unset}\" \"$PATH\"");
  setenv("PATH", a.c_str(), 1);
  ScopedEnv lcAll("LC_ALL", "fr_FR.UTF-8"), lang("LANG", "fr_FR.UTF-8");
  auto ctx = platform::Context::Background();
  const std::string inherited = "fr_FR.UTF-8|fr_FR.UTF-8|unset|" + a;
  struct Case {
    std::vector<std::string> env;
    std::string seen;
  } cases[] = {
      {{}, inherited},
      {platform::kCLocale, "C|fr_FR.UTF-8|unset|" + a},
      {{"ORVT_NEW=x=y", "LC_ALL=C"}, "C|fr_FR.UTF-8|x=y|" + a},
      {{"LANG="}, "fr_FR.UTF-8||unset|" + a},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::Run(*ctx, "env", {}, platform::Output::Stdout, c.env).output, c.seen);
  }
  // Nothing of it stays behind for the next child, nor in our own environment.
  EXPECT_EQ(platform::Run(*ctx, "env", {}, platform::Output::Stdout).output, inherited);
  EXPECT_STREQ(std::getenv("LC_ALL"), "fr_FR.UTF-8");
}

TEST_F(ToolDir, CancelledContextKillsAndNeverStarts) {
  std::string a = Dir("a");
  std::string pidFile = a + "/pid";
  Script(a, "slow", "echo $$ > " + pidFile + "; exec /bin/sleep 30");
  setenv("PATH", a.c_str(), 1);

  auto ctx = platform::Context::Background();
  std::thread canceller([&] {
    // Cancel once the child has shown its PID.
    while (!fs::exists(pidFile) || fs::file_size(pidFile) == 0) std::this_thread::sleep_for(5ms);
    ctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = platform::Run(*ctx, "slow", {}, platform::Output::Stdout);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().Message(), "signal: killed");
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(kill(pid, 0), 0) << "child still exists";

  fs::remove(pidFile);
  auto again = platform::Run(*ctx, "slow", {}, platform::Output::Stdout);
  ASSERT_FALSE(again.status.ok());
  EXPECT_TRUE(again.status.error().IsCanceled());
  EXPECT_FALSE(fs::exists(pidFile));
}

TEST_F(ToolDir, OutputHeldOpenByDescendantDoesNotBlock) {
  std::string a = Dir("a");
  // The tool exits at once but leaves a background process holding its stdout.
  Script(a, "daemonize", "echo started; (/bin/sleep 20 &) ; exit 0");
  setenv("PATH", a.c_str(), 1);
  auto ctx = platform::Context::Background();
  auto start = std::chrono::steady_clock::now();
  auto r = platform::Run(*ctx, "daemonize", {}, platform::Output::Stdout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.output, "started\n");
}

// A one-shot run is bounded in time and in the output it keeps: a hung tool or one
// that never stops writing is killed and reaped, and the run says why.
TEST_F(ToolDir, RunIsBoundedInTimeAndOutput) {
  std::string a = Dir("a");
  const std::string pidFile = a + "/pid";
  Script(a, "hang", "echo $$ > " + pidFile + "; exec /bin/sleep 30");
  Script(a, "flood", "echo $$ > " + pidFile + "; exec /usr/bin/yes flood");
  Script(a, "full", "exec /usr/bin/head -c 65536 /dev/zero");
  setenv("PATH", a.c_str(), 1);
  auto ctx = platform::Context::Background();
  struct Case {
    std::string tool;
    platform::Duration deadline;
    std::string error;  // empty: the run succeeds
    platform::ErrorKind kind;
  } cases[] = {
      {"hang", 300ms, "no answer within 300ms; killed", platform::ErrorKind::Timeout},
      {"flood", 30s, "more than 64 KiB of output; killed", platform::ErrorKind::Invalid},
      {"full", 30s, "", platform::ErrorKind::Other},  // exactly the limit is kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    fs::remove(pidFile);
    auto start = std::chrono::steady_clock::now();
    auto r = platform::Run(*ctx, c.tool, {}, platform::Output::Stdout, {}, c.deadline);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_LE(r.output.size(), platform::kRunOutputLimit);
    if (c.error.empty()) {
      EXPECT_TRUE(r.status.ok()) << r.status.error().Message();
      EXPECT_EQ(r.output.size(), platform::kRunOutputLimit);
      continue;
    }
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.error().Message(), c.error);
    EXPECT_TRUE(r.status.error().Is(c.kind));
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_NE(kill(pid, 0), 0) << "child still exists";  // killed and reaped
  }
}

// Children are forked by one long-lived thread: a child started from a thread that
// has ended since lives on (its death signal follows the forking thread).
TEST_F(ToolDir, ChildOutlivesTheThreadThatStartedIt) {
  std::string a = Dir("a");
  Script(a, "stay", "exec /bin/sleep 30");
  Script(a, "bad", "exit 0");
  setenv("PATH", a.c_str(), 1);
  auto ctx = platform::Context::Background();
  std::optional<platform::Child> child;
  std::thread([&] {
    auto c = platform::Child::Start(*ctx, "stay", {}, platform::Output::Discard);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    child.emplace(std::move(c.value()));
  }).join();
  ASSERT_TRUE(child.has_value());
  pollfd exit{child->Pidfd(), POLLIN, 0};
  EXPECT_EQ(poll(&exit, 1, 300), 0) << "the child died with the thread that started it";
  child->Kill();
  EXPECT_EQ(child->Wait().error().Message(), "signal: killed");

  // An exec that fails is reported as a start failure, and leaves nothing behind.
  std::ofstream(a + "/bad") << "#!/nonexistent/interpreter\n";
  auto bad = platform::Child::Start(*ctx, "bad", {}, platform::Output::Discard);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "fork/exec " + a + "/bad: no such file or directory");
}

}  // namespace
