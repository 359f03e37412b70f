/*
 * Checks how an advertiser picks a backend, runs it and moves on when it fails. Fake publishers
 * exercise the chain in memory, while fake avahi-publish scripts in a temporary folder on PATH
 * exercise real child processes. Tests that run the real chain do so in a forked child with its
 * own network namespace, which sends one string back for the parent to compare. They are skipped
 * where that namespace cannot be made. RunToEnd folds a run's events into one string, so a single
 * comparison covers the notes, their order and the final error.
 */
#include "advertise/responder.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "advertise/notes.h"

namespace advertise {
namespace {

namespace fs = std::filesystem;

// A private folder for fake tools, removed at the end of the test.
class ToolDir {
 public:
  ToolDir() {
    std::string tmpl = (fs::temp_directory_path() / "orvalcast-adv-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, so the template has to be a writable
    // string.
    path_ = mkdtemp(tmpl.data());
  }
  ~ToolDir() { fs::remove_all(path_); }
  const std::string& Path() const { return path_; }

  void write(const std::string& name, const std::string& text, fs::perms mode = fs::perms::owner_all) const {
    // The temporary stream closes at the end of this statement, before the file can be run; Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(path_ + "/" + name) << text;
    fs::permissions(path_ + "/" + name, mode);
  }

 private:
  std::string path_;
};

// PATH for the length of a test.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("PATH")) old_ = old;
    setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(Backend, FollowsPathAtEveryCall) {
  ToolDir dir;
  // PATH holds only the fake folder, so an avahi-publish installed on the machine cannot be found.
  ScopedPath Path(dir.Path());
  const Responder r = Responder::New("Desk", 45678);
  EXPECT_EQ(r.Backend(), "builtin");
  dir.write("avahi-publish", "#!/bin/sh\n");
  // The same Responder now gives another answer, so availability is looked up at each call and not
  // kept from New.
  EXPECT_EQ(r.Backend(), "avahi");
  // The file still exists but has no execute bit for anyone, which stops root from running it too.
  fs::permissions(dir.Path() + "/avahi-publish", fs::perms::owner_read);
  EXPECT_EQ(r.Backend(), "builtin");
}

std::string ErrText(const platform::Status& st) { return st.ok() ? "ok" : st.error().Message(); }

// Runs the responder to its end and gives each event as [note] or, for the last one,
// the error it ended with.
std::string RunToEnd(Responder r, const platform::Context& ctx) {
  std::string seen;
  // Calling Run again after a handover runs the next publisher. Only HandedOver goes round again:
  // a Waiting event also ends the loop, with its status text.
  for (;;) {
    const Event ev = r.Run(ctx);
    if (ev.kind != Event::Kind::HandedOver) return seen + ErrText(ev.status);
    // A handover to "second" reads "[mDNS: tool failed: exit status 1 (bye)|second]".
    seen += "[" + Note(ev) + "|" + std::string(ev.next) + "]";
  }
}

// A publisher that ends as told, and counts its runs in *runs when given.
class FakePublisher final : public Publisher {
 public:
  // toEnd, when given, is cancelled during the run, as Ctrl-C would.
  FakePublisher(std::string name, Outcome out, bool available = true, platform::Context* toEnd = nullptr,
                int* runs = nullptr)
      : name_(std::move(name)), out_(std::move(out)), available_(available), toEnd_(toEnd), runs_(runs) {}
  std::string_view Name() const override { return name_; }
  bool Available() const override { return available_; }
  Outcome Run(const platform::Context&) const override {
    // Run is const, so the count and the context are reached through pointers; the test owns both
    // and must keep them alive until the run is over.
    if (runs_) ++*runs_;
    // Cancelled before the outcome is returned, so the Responder finds the context already ended
    // when it judges that outcome.
    if (toEnd_) toEnd_->Cancel();
    return out_;
  }
 private:
  std::string name_;
  Outcome out_;
  bool available_;
  platform::Context* toEnd_;
  int* runs_;
};

TEST(Responder, HandsOverInOrderAndSaysSoOnlyForOneThatRan) {
  struct Case {
    const char* name;
    Outcome first;
    bool firstEndsContext;
    std::string want;  // RunToEnd's text
    int secondRuns;
  };
  // The second member says whether the publisher got going. The third is its last output, which
  // the note shows in parentheses.
  const Outcome failedToStart{platform::Error("no such file"), false, {}};
  const Outcome died{platform::Error::Wrap("tool failed", platform::Error("exit status 1")), true, "bye"};
  // What decides is whether the first one ran and whether the context ended. Only a publisher that
  // ran gets a note, and only one that ran under an ended context stops the chain; its plain error
  // is then the result, without "mDNS:" or "(bye)".
  const Case cases[] = {
      {"never started: the next runs without a word", failedToStart, false, "second failed", 1},
      {"ran and failed: a note, then the next", died, false, "[mDNS: tool failed: exit status 1 (bye)|second]second failed", 1},
      {"the context ended: no note, no next", died, true, "tool failed: exit status 1", 0},
      // Like a tool that cannot start once the context has ended: the next one still gets its turn.
      {"never started, context ended", failedToStart, true, "second failed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, since a cancelled context would carry over into the next one.
    auto ctx = platform::Context::WithCancel(*platform::Context::Background());
    auto first = std::make_unique<FakePublisher>("first", c.first, true, c.firstEndsContext ? ctx.get() : nullptr);
    int secondRuns = 0;
    auto second =
        std::make_unique<FakePublisher>("second", Outcome{platform::Error("second failed")}, true, nullptr, &secondRuns);
    std::vector<std::unique_ptr<const Publisher>> chain;
    chain.push_back(std::move(first));
    chain.push_back(std::move(second));
    EXPECT_EQ(RunToEnd(Responder(std::move(chain)), *ctx), c.want);
    EXPECT_EQ(secondRuns, c.secondRuns);
  }
}

TEST(Responder, TheLastOneFailingIsSaid) {
  std::vector<std::unique_ptr<const Publisher>> chain;
  chain.push_back(std::make_unique<FakePublisher>("only", Outcome{platform::Error("builtin listen mdns: in use")}));
  Responder r(std::move(chain));
  auto ctx = platform::Context::WithCancel(*platform::Context::Background());
  const Event ev = r.Run(*ctx);
  // With no publisher left to hand over to, the same kind of error comes out as Failed and not as
  // HandedOver.
  EXPECT_EQ(ev.kind, Event::Kind::Failed);
  EXPECT_EQ(Note(ev), "mDNS: builtin listen mdns: in use");
}

// A publisher with nothing to publish yet says so once, then the same one goes on
// waiting; it neither hands over nor ends the advertiser.
class WaitingPublisher final : public Publisher {
 public:
  explicit WaitingPublisher(std::string* calls) : calls_(calls) {}
  std::string_view Name() const override { return "builtin"; }
  bool Available() const override { return true; }
  Outcome Run(const platform::Context&) const override {
    *calls_ += "run ";
    Outcome out{platform::Error("builtin responder: no non-loopback IPv4 address found")};
    // This flag turns the error into a Waiting event: the Responder keeps this publisher and calls
    // WaitAndRun on it next time, not Run.
    out.waiting = true;
    return out;
  }
  Outcome WaitAndRun(const platform::Context&) const override {
    *calls_ += "wait ";
    return Outcome{platform::Error("builtin read mdns: read: broken")};
  }

 private:
  std::string* calls_;
};

TEST(Responder, APublisherWaitingForAnAddressGoesOnAfterItsNote) {
  std::string calls;
  std::vector<std::unique_ptr<const Publisher>> chain;
  chain.push_back(std::make_unique<WaitingPublisher>(&calls));
  Responder r(std::move(chain));
  auto ctx = platform::Context::WithCancel(*platform::Context::Background());
  const Event waiting = r.Run(*ctx);
  EXPECT_EQ(waiting.kind, Event::Kind::Waiting);
  EXPECT_EQ(Note(waiting), "mDNS: builtin responder: no non-loopback IPv4 address found");
  const Event failed = r.Run(*ctx);
  EXPECT_EQ(failed.kind, Event::Kind::Failed);
  EXPECT_EQ(Note(failed), "mDNS: builtin read mdns: read: broken");
  // Run was entered once only; the second call to the Responder went straight to WaitAndRun.
  EXPECT_EQ(calls, "run wait ");
}

TEST(Responder, BackendIsTheFirstAvailable) {
  std::vector<std::unique_ptr<const Publisher>> chain;
  // The unavailable one comes first, so taking the head of the chain without asking it would fail
  // here.
  chain.push_back(std::make_unique<FakePublisher>("avahi", Outcome{}, false));
  chain.push_back(std::make_unique<FakePublisher>("builtin", Outcome{}));
  EXPECT_EQ(Responder(std::move(chain)).Backend(), "builtin");
}

// What a body run in an isolated child reported.
struct Isolated {
  // Set when the namespace was refused; text is then empty and says nothing about the body.
  bool skipped = false;
  std::string text;
};

// The leading control character keeps the mark apart from any text a body reports. The hex escape
// ends before s, which is not a hex digit.
constexpr std::string_view SkipMark = "\x01skip";

// Runs body in a forked child with a network namespace of its own (only lo, and
// that down), so nothing a responder sends can reach a real network. The child
// hands body's text back through a pipe; the parent bounds the wait and reaps it.
Isolated RunIsolated(const std::function<std::string()>& body) {
  int p[2];
  // Close-on-exec keeps the pipe out of tools the body starts; one left running with the write end
  // open would hold back the end of file the parent waits for.
  if (pipe2(p, O_CLOEXEC) != 0) return {false, "pipe failed"};
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    // Unsharing after the fork leaves the test process on its own network. A failed EXPECT inside
    // body would be lost with the child, so bodies return text for the parent to check.
    std::string out = unshare(CLONE_NEWNET) == 0 ? body() : std::string(SkipMark);
    // write may take only part of the text, so the rest is offered again.
    for (size_t off = 0; off < out.size();) {
      ssize_t n = write(p[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // _exit skips destructors and exit handlers. The child has copies of the parent's objects, and
    // running ~ToolDir here would delete the folder the parent still uses.
    _exit(0);
  }
  // The parent's own copy of the write end must go, or read would never report end of file.
  close(p[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool timedOut = false;
  for (;;) {
    // Worked out again on each round, so a child that keeps sending small pieces still gets 30
    // seconds in total.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{p[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
      timedOut = true;
      break;
    }
    char buf[512];
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  // Must come before waitpid, which would otherwise block on a child that hangs.
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (timedOut) return {false, "timed out"};
  if (text == SkipMark) return {true, ""};
  return {false, text};
}

// A macro, because GTEST_SKIP returns from the function it stands in and that must be the test
// itself. It is variadic because the preprocessor would split a lambda at commas outside
// parentheses.
#define RUN_ISOLATED(result, ...)                                           \
  Isolated result = RunIsolated(__VA_ARGS__);                               \
  if (result.skipped) GTEST_SKIP() << "needs root for a network namespace"


void SetLinkUp(const char* name) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the name stays terminated when strncpy fills all IFNAMSIZ - 1 bytes.
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  // SIOCSIFFLAGS writes the whole set of flags, so the current ones are read first and only IFF_UP
  // is added.
  if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  close(s);
}

TEST(Run, OnlyLoopbackUpReportsNoAddress) {
  ToolDir empty;
  RUN_ISOLATED(r, [&] {
    SetLinkUp("lo");
    // Set in the forked child only. With no tool to find, avahi is passed over without having run,
    // so no bracketed note comes before the error.
    setenv("PATH", empty.Path().c_str(), 1);
    auto ctx = platform::Context::Background();
    return RunToEnd(Responder::New("Desk", 45678), *ctx);
  });
  EXPECT_EQ(r.text, "builtin responder: no non-loopback IPv4 address found");
}

// The fake tool records its arguments, one per line in brackets, in $ARGS_OUT.
const std::string RecordArgs = "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$ARGS_OUT\"\n";

TEST(Run, AvahiChildGetsFourArgumentsAsGiven) {
  ToolDir dir;
  dir.write("avahi-publish", "#!/bin/sh\n" + RecordArgs);
  // Only the network is separate; the file system is shared, so the parent can read what the
  // child's tool wrote.
  const std::string argsOut = dir.Path() + "/args";
  RUN_ISOLATED(r, [&] {
    setenv("PATH", dir.Path().c_str(), 1);
    setenv("ARGS_OUT", argsOut.c_str(), 1);
    auto ctx = platform::Context::Background();
    return RunToEnd(Responder::New("Living.Room", 45678), *ctx);
  });
  // The fake ends at once, so the built-in responder takes over (and finds no address here).
  EXPECT_EQ(r.text, "[mDNS: avahi-publish failed: exit status 0|builtin]builtin responder: no non-loopback IPv4 address found");
  std::ifstream in(argsOut);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The instance name goes out with its dot and capitals; it is not reduced the way a host name
  // is.
  EXPECT_EQ(args, "[-s]\n[Living.Room]\n[_orvalcast._udp]\n[45678]\n");
}

// A child that started and then failed is reported with its last line, and the
// built-in responder takes over (here it fails in turn: the namespace has no address).
TEST(Run, AvahiChildFailureIsReportedThenBuiltinTakesOver) {
  struct Case {
    const char* name;
    std::string script;
    std::string want;  // the event, then Run's result
  };
  const std::string noAddress = "builtin responder: no non-loopback IPv4 address found";
  // Blank lines and the carriage return are dropped, so "second\r\n\n  \n" is reported as
  // "second". A signal is named in place of an exit status. Even exit status 0 counts as a
  // failure, because the tool is meant to keep running for as long as the service is advertised.
  const Case cases[] = {
      {"daemon not running", "echo 'Failed to create client object: Daemon not running' >&2; exit 1",
       "[mDNS: avahi-publish failed: exit status 1 (Failed to create client object: Daemon not running)|builtin]" +
           noAddress},
      {"last non-empty line, stdout and stderr together",
       "echo first; printf 'second\\r\\n\\n  \\n' >&2; exit 3",
       "[mDNS: avahi-publish failed: exit status 3 (second)|builtin]" + noAddress},
      {"silent", "exit 2", "[mDNS: avahi-publish failed: exit status 2|builtin]" + noAddress},
      {"killed by someone else", "kill -TERM $$", "[mDNS: avahi-publish failed: signal: terminated|builtin]" + noAddress},
      {"long output keeps only its end", "i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done; exit 1",
       "[mDNS: avahi-publish failed: exit status 1 (line1999)|builtin]" + noAddress},
      {"daemon stopped under it: a clean exit is still an end",
       "echo 'Client failure, exiting: Daemon connection failed' >&2; exit 0",
       "[mDNS: avahi-publish failed: exit status 0 (Client failure, exiting: Daemon connection failed)|builtin]" +
           noAddress},
  };
  for (const Case& c : cases) {
    ToolDir dir;
    dir.write("avahi-publish", "#!/bin/sh\n" + c.script + "\n");
    RUN_ISOLATED(r, [&] {
      setenv("PATH", dir.Path().c_str(), 1);
      auto ctx = platform::Context::Background();
      return RunToEnd(Responder::New("Desk", 45678), *ctx);
    });
    EXPECT_EQ(r.text, c.want) << c.name;
  }
}

TEST(Run, AvahiThatCannotStartFallsBackToBuiltin) {
  ToolDir dir;
  // The file is executable, so it looks available, but exec fails on the missing interpreter. That
  // counts as never started, hence no note in the result.
  dir.write("avahi-publish", "#!/nonexistent/interpreter\n");
  RUN_ISOLATED(r, [&] {
    setenv("PATH", dir.Path().c_str(), 1);
    auto ctx = platform::Context::Background();
    return RunToEnd(Responder::New("Desk", 45678), *ctx);
  });
  EXPECT_EQ(r.text, "builtin responder: no non-loopback IPv4 address found");
}

TEST(Run, AvahiChildIsKilledWhenContextEnds) {
  ToolDir dir;
  // exec puts sleep in the shell's own process, so the kill hits it directly and leaves no orphan.
  // The path is absolute because PATH holds only the fake folder.
  dir.write("avahi-publish", "#!/bin/sh\n" + RecordArgs + "exec /bin/sleep 1000\n");
  const std::string fifo = dir.Path() + "/args";
  // Opening a FIFO for writing waits for a reader, so the script cannot get past its arguments
  // before the test is listening.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  RUN_ISOLATED(r, [&]() -> std::string {
    setenv("PATH", dir.Path().c_str(), 1);
    setenv("ARGS_OUT", fifo.c_str(), 1);
    auto ctx = platform::Context::Background();
    platform::Status result;
    // Run blocks until the context ends, so it needs its own thread; result may be read only after
    // the join.
    std::thread runner([&] { result = Responder::New("Desk", 7).Run(*ctx).status; });

    // The child has started once it has written its arguments.
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The non-blocking open succeeds before any writer exists; poll then does the waiting.
    std::string args;
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      // The 20 seconds stay below the parent's 30, so a tool that never starts still ends in a
      // text that can be compared.
      if (poll(&pfd, 1, 20000) <= 0) break;
      char buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      // Zero means the script has closed its redirected output, so all the arguments have arrived.
      if (n <= 0) break;
      args.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    ctx->Cancel();
    runner.join();
    return args + ErrText(result);
  });
  // The ending shows that cancelling killed the tool with SIGKILL, and that the result is the bare
  // status without "avahi-publish failed".
  EXPECT_EQ(r.text, "[-s]\n[Desk]\n[_orvalcast._udp]\n[7]\nsignal: killed");
}

}  // namespace
}  // namespace advertise
