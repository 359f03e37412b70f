/*
 * Checks how a command line turns into either a filled set of options or an early end with a text
 * and an exit status. Most tests go through Parse and read the outcome it returns: an empty
 * exitStatus means the options can be used, while 0 or 2 means the text members hold the answer.
 * Two later tests call the entry point that takes argc and argv, which ends the process itself
 * unless the options are good. The last one forks children with their own host name to check the
 * fallback server name.
 */
#include "sender/options.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace sender {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Compared byte for byte with the help and error output, so option order, tabs and wording all
// count. The program name in the header and the "myhost" default must match what Parse passes in.
const char kUsage[] =
    "Usage of orvalcast-sender:\n"
    "  -addr string\n"
    "    \tphone address host:port to stream to directly (blank = advertise + wait for the phone to register)\n"
    "  -device string\n"
    "    \tmonitor source to capture (blank = default sink monitor)\n"
    "  -follow-os-volume\n"
    "    \tmake the phone track the desktop OS volume slider and mute (default true)\n"
    "  -frames int\n"
    "    \tPCM frames per UDP packet (~20ms at 48kHz) (default 960)\n"
    "  -list\n"
    "    \tlist capturable monitor sources and exit\n"
    "  -name string\n"
    "    \tserver name advertised to phones (default \"myhost\")\n"
    "  -os-volume-poll duration\n"
    "    \thow often to poll the OS volume when -follow-os-volume is set (default 250ms)\n"
    "  -phones int\n"
    "    \thow many phones may listen at once; 1 = the first phone to connect wins (default 1)\n"
    "  -port int\n"
    "    \tUDP control port to advertise / receive registrations on (default 45678)\n"
    "  -tcp-addr string\n"
    "    \tstream TCP directly to this host:port (e.g. a manual adb-forward tunnel); skips discovery/adb\n"
    "  -usb string\n"
    "    \tUSB path: auto/on/off. Default serves both WiFi+USB (first connection wins); on = USB only; off = "
    "WiFi only (default \"auto\")\n"
    "  -usb-port int\n"
    "    \tTCP port tunneled over adb forward for the USB path (default 45679)\n"
    "  -volume float\n"
    "    \toutput volume multiplier for the phone (0.0=mute, 1.0=unchanged, up to 4.0) (default 1)\n";

// Fixes the two inputs that do not come from the arguments, so the output does not depend on the
// machine running the test. args holds only the words after the program name.
ParseOutcome Parse(const Args& args) { return ParseOptions(args, "orvalcast-sender", "myhost"); }

TEST(Options, Defaults) {
  ParseOutcome out = Parse({});
  // Stops the test if parsing ended early, since the fields would then say nothing about defaults;
  // the streamed text shows the reason.
  ASSERT_FALSE(out.exitStatus.has_value()) << out.stderrText;
  const Options& o = out.options;
  EXPECT_EQ(o.addr, "");
  EXPECT_EQ(o.name, "myhost");
  EXPECT_EQ(o.port, 45678);
  // 45678 fits in 16 bits, so the control port equals the port here.
  EXPECT_EQ(o.controlPort(), 45678);
  EXPECT_EQ(o.device, "");
  EXPECT_EQ(o.frames, 960);
  EXPECT_FALSE(o.list);
  EXPECT_EQ(o.volume, 1.0);
  EXPECT_TRUE(o.followOSVolume);
  EXPECT_EQ(o.osVolumePoll, 250ms);
  EXPECT_EQ(o.usb, "auto");
  EXPECT_EQ(o.usbPort, 45679);
  EXPECT_EQ(o.tcpAddr, "");
  EXPECT_EQ(o.phones, 1);
  EXPECT_EQ(out.stderrText, "");
}

// Mixes the accepted spellings: one dash or two, and a value after "=" or as the next word. Each
// value differs from its default, so an option that never reached its field would fail its check.
TEST(Options, EveryOptionReachesItsField) {
  ParseOutcome out = Parse({"-addr", "10.0.0.2:5000", "-name=Den", "--port", "5001", "-device", "mon.monitor",
                            "-frames=480", "-list", "-volume", "0.5", "-follow-os-volume=false",
                            "-os-volume-poll", "1.5s", "-usb", "on", "-usb-port", "7000", "--tcp-addr=127.0.0.1:7000",
                            "-phones", "16"});
  ASSERT_FALSE(out.exitStatus.has_value()) << out.stderrText;
  const Options& o = out.options;
  EXPECT_EQ(o.addr, "10.0.0.2:5000");
  EXPECT_EQ(o.name, "Den");
  EXPECT_EQ(o.port, 5001);
  EXPECT_EQ(o.device, "mon.monitor");
  EXPECT_EQ(o.frames, 480);
  EXPECT_TRUE(o.list);
  EXPECT_EQ(o.volume, 0.5);
  EXPECT_FALSE(o.followOSVolume);
  // A duration may have a fraction: 1.5s is 1500ms.
  EXPECT_EQ(o.osVolumePoll, 1500ms);
  EXPECT_EQ(o.usb, "on");
  EXPECT_EQ(o.usbPort, 7000);
  EXPECT_EQ(o.tcpAddr, "127.0.0.1:7000");
  // 16 is also the largest count accepted; 17 is refused in the error table further down.
  EXPECT_EQ(o.phones, 16);
}

// The parser takes ports outside the 16-bit range, and the narrowing happens in controlPort().
// 70000 - 65536 gives 4464, -1 wraps to 65535, and 0x10000 is 65536, whose low 16 bits are 0.
TEST(Options, ControlPortIsTheLow16BitsOfPort) {
  const std::pair<const char*, uint16_t> cases[] = {
      {"70000", 4464}, {"-1", 65535}, {"0x10000", 0}, {"65535", 65535}, {"0", 0},
  };
  for (const auto& [text, want] : cases) {
    ParseOutcome out = Parse({"-port", text});
    ASSERT_FALSE(out.exitStatus.has_value()) << out.stderrText;
    EXPECT_EQ(out.options.controlPort(), want) << text;
  }
}

// The mode follows from the command line alone, whatever order the options come in.
TEST(Options, ModeIsListThenTCPThenUDPThenServe) {
  // Rows that name several destinations show which one wins, and the pair with -addr and -tcp-addr
  // swapped shows that position does not matter. The -usb value leaves the mode unchanged in these
  // rows.
  const struct {
    Args args;
    RunMode mode;
  } cases[] = {
      {{}, RunMode::Serve},
      {{"-usb", "on"}, RunMode::Serve},
      {{"-usb", "off", "-device", "x.monitor"}, RunMode::Serve},
      {{"-addr", "10.0.0.2:4000"}, RunMode::UDPTo},
      {{"-addr", "10.0.0.2:4000", "-usb", "on"}, RunMode::UDPTo},
      {{"-tcp-addr", "127.0.0.1:4001"}, RunMode::TCPTo},
      {{"-addr", "10.0.0.2:4000", "-tcp-addr", "127.0.0.1:4001"}, RunMode::TCPTo},
      {{"-tcp-addr", "127.0.0.1:4001", "-addr", "10.0.0.2:4000"}, RunMode::TCPTo},
      {{"-list"}, RunMode::List},
      {{"-addr", "10.0.0.2:4000", "-tcp-addr", "127.0.0.1:4001", "-list"}, RunMode::List},
      {{"-list=false", "-addr", "10.0.0.2:4000"}, RunMode::UDPTo},
      // An empty address is no address: the sender serves.
      {{"-addr", "", "-tcp-addr", ""}, RunMode::Serve},
      // Words after the options are ignored, so they choose nothing.
      {{"-usb", "off", "-list", "x"}, RunMode::List},
      {{"--", "-addr", "10.0.0.2:4000"}, RunMode::Serve},
  };
  for (const auto& c : cases) {
    ParseOutcome out = Parse(c.args);
    ASSERT_FALSE(out.exitStatus.has_value()) << out.stderrText;
    // The rows have no names, so the printed arguments identify the one that failed.
    EXPECT_EQ(out.options.Mode(), c.mode) << ::testing::PrintToString(c.args);
  }
}

TEST(Options, BooleanDoesNotSwallowTheNextWord) {
  // A bare boolean means true and takes no value from the next word. "false" is then the first
  // word that is not an option, which ends parsing: -frames 480 is left over too, and frames stays
  // at 960.
  ParseOutcome out = Parse({"-follow-os-volume", "false", "-frames", "480"});
  ASSERT_FALSE(out.exitStatus.has_value()) << out.stderrText;
  EXPECT_TRUE(out.options.followOSVolume);
  EXPECT_EQ(out.options.frames, 960);
  EXPECT_EQ(out.options.leftover, (Args{"false", "-frames", "480"}));
  // The name is kept without its dash. The start warnings use it to suggest the "=" spelling.
  EXPECT_EQ(out.options.boolBeforeLeftover, "follow-os-volume");
}

TEST(Options, VersionGoesToStandardOutputWithStatus0) {
  for (const char* arg : {"-version", "--version"}) {
    ParseOutcome out = Parse({arg});
    // exitStatus is optional, and an empty one does not equal 0, so this also fails if parsing
    // simply went on.
    ASSERT_EQ(out.exitStatus, 0) << arg;
    // ORVALCAST_VERSION must be a string literal, because it is joined with its neighbours at
    // compile time.
    EXPECT_EQ(out.stdoutText, "orvalcast-sender " ORVALCAST_VERSION "\n") << arg;
    EXPECT_EQ(out.stderrText, "") << arg;
  }
}

TEST(Options, HelpIsTheUsageTextAndStatus0) {
  for (const char* arg : {"-h", "-help", "--help"}) {
    ParseOutcome out = Parse({arg});
    ASSERT_EQ(out.exitStatus, 0) << arg;
    // Help goes to standard error, unlike the version, and nothing comes before the usage text.
    EXPECT_EQ(out.stderrText, kUsage) << arg;
  }
}

TEST(Options, UsageHeaderShowsTheProgramAsInvoked) {
  ParseOutcome out = ParseOptions(Args{"-h"}, "/usr/local/bin/orvalcast-sender", "myhost");
  // Only the text before the first newline is compared. The path stays whole and is not cut down
  // to its last part.
  EXPECT_EQ(out.stderrText.substr(0, out.stderrText.find('\n')), "Usage of /usr/local/bin/orvalcast-sender:");
}

TEST(Options, CommandLineErrorsAreOneLineThenUsageAndStatus2) {
  // The message quotes the value as typed, not as parsed: 0x0 is read as zero but reported as
  // "0x0". For the poll, a plain 0 needs no unit and fails only for not being positive, whereas
  // 250 without a unit is a parse error.
  const std::pair<Args, std::string> cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-volume", "loud"}, R"(invalid value "loud" for flag -volume: parse error)"},
      {{"-usb-port", "99999999999999999999"}, R"(invalid value "99999999999999999999" for flag -usb-port: value out of range)"},
      {{"-list=maybe"}, R"(invalid boolean value "maybe" for -list: parse error)"},
      {{"---list"}, "bad flag syntax: ---list"},
      // Refused values: a packet needs a frame, a poll a positive period.
      {{"-frames", "0"}, R"(invalid value "0" for flag -frames: must be at least 1)"},
      {{"-frames=-960"}, R"(invalid value "-960" for flag -frames: must be at least 1)"},
      {{"-frames", "0x0"}, R"(invalid value "0x0" for flag -frames: must be at least 1)"},
      {{"-os-volume-poll", "0"}, R"(invalid value "0" for flag -os-volume-poll: must be positive)"},
      {{"-os-volume-poll", "0s"}, R"(invalid value "0s" for flag -os-volume-poll: must be positive)"},
      {{"-os-volume-poll=-1s"}, R"(invalid value "-1s" for flag -os-volume-poll: must be positive)"},
      {{"-os-volume-poll", "250"}, R"(invalid value "250" for flag -os-volume-poll: parse error)"},
      // From one phone to as many as the sender serves.
      {{"-phones", "0"}, R"(invalid value "0" for flag -phones: must be from 1 to 16)"},
      {{"-phones=17"}, R"(invalid value "17" for flag -phones: must be from 1 to 16)"},
      {{"-phones", "-1"}, R"(invalid value "-1" for flag -phones: must be from 1 to 16)"},
      {{"-phones", "two"}, R"(invalid value "two" for flag -phones: parse error)"},
  };
  for (const auto& [args, message] : cases) {
    // Uses the first argument as the label, so every row needs at least one.
    SCOPED_TRACE(args[0]);
    ParseOutcome out = Parse(args);
    ASSERT_EQ(out.exitStatus, 2);
    // The full usage text must follow the message, with nothing before, between or after.
    EXPECT_EQ(out.stderrText, message + "\n" + kUsage);
  }
}

// The lower edges of the two ranges whose zero is refused above.
TEST(Options, SmallestAcceptedFramesAndPoll) {
  ParseOutcome out = Parse({"-frames", "1", "-os-volume-poll", "1ns"});
  ASSERT_FALSE(out.exitStatus.has_value()) << out.stderrText;
  EXPECT_EQ(out.options.frames, 1);
  // The poll must keep nanosecond resolution: held in milliseconds, 1ns would turn into 0.
  EXPECT_EQ(out.options.osVolumePoll, 1ns);
}

// The real entry point: writes to standard error and ends the process.
TEST(OptionsDeathTest, ParseOptionsOrExitEndsWithTheRightStatus) {
  // In this style the child runs the test binary afresh up to the death statement instead of going
  // on from a bare fork, which matters if other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // argv has type char**, so the words live in writable arrays rather than string literals. The
  // closing nullptr mirrors what main receives and is not part of the count 2.
  char prog[] = "orvalcast-sender";
  char bogus[] = "-bogus";
  char help[] = "-h";
  char* badArgv[] = {prog, bogus, nullptr};
  char* helpArgv[] = {prog, help, nullptr};
  // The pattern is matched against the child's standard error. The leading ^ pins the message to
  // the very start, so earlier output would fail the test.
  EXPECT_EXIT(ParseOptionsOrExit(2, badArgv), testing::ExitedWithCode(2),
              "^flag provided but not defined: -bogus\nUsage of orvalcast-sender:\n");
  EXPECT_EXIT(ParseOptionsOrExit(2, helpArgv), testing::ExitedWithCode(0), "^Usage of orvalcast-sender:\n");
}

TEST(Options, ParseOptionsOrExitReturnsParsedOptions) {
  char prog[] = "orvalcast-sender";
  char frames[] = "-frames=480";
  char* argv[] = {prog, frames, nullptr};
  // Runs in the test process itself: if the arguments were refused, the whole test program would
  // exit here.
  Options o = ParseOptionsOrExit(2, argv);
  EXPECT_EQ(o.frames, 480);
  // The default name depends on the machine, so only its presence can be checked.
  EXPECT_FALSE(o.name.empty());
}

// Runs fn in a child with its own UTS namespace and host name; returns the child's
// exit status, or -1 when namespaces are not available here.
int InHostNamespace(const std::string& hostname, bool (*fn)()) {
  pid_t pid = fork();
  if (pid == 0) {
    // 77 marks a setup that failed, apart from the 0 and 1 that carry fn's answer. _exit skips the
    // exit handlers and buffer flushes inherited from the parent, which would otherwise run twice.
    if (unshare(CLONE_NEWUTS) != 0) _exit(77);
    // Changes the name only inside the new namespace, so the machine keeps its own. The length is
    // passed separately, which lets an empty name through.
    if (sethostname(hostname.data(), hostname.size()) != 0) _exit(77);
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so only EINTR leads to another
  // try.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal counts as a failed check, not as a missing namespace.
  if (!WIFEXITED(status)) return 1;
  return WEXITSTATUS(status) == 77 ? -1 : WEXITSTATUS(status);
}

TEST(HostnameOr, FallsBackOnlyWhenTheHostNameIsEmpty) {
  int empty = InHostNamespace("", [] { return hostnameOr("Desktop") == "Desktop"; });
  // Only this first call looks for -1. Where it succeeds, the later ones are expected to get a
  // namespace as well.
  if (empty < 0) GTEST_SKIP() << "no UTS namespace here";
  EXPECT_EQ(empty, 0);
  EXPECT_EQ(InHostNamespace("studio-pc", [] { return hostnameOr("Desktop") == "studio-pc"; }), 0);
  // The fallback also becomes the default of -name.
  EXPECT_EQ(InHostNamespace("", [] {
              Args none;
              return ParseOptions(none, "p", hostnameOr("Desktop")).options.name == "Desktop";
            }),
            0);
}

}  // namespace
}  // namespace sender
