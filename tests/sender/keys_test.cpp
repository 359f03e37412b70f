/*
 * Checks the typed volume control at its three levels: parseVol reads a number from the front of a
 * string, ApplyVolumeCommand applies one line to a gain::Control and returns the message to log,
 * if any, and volumeKeys reads lines from a descriptor and logs those messages. The manual volume
 * is a whole number where 256 is 100%, held between 0 and 1024 (400%). The reader tests fill a
 * pipe beforehand and catch the log in a memory file, so they run in one thread.
 */
#include "sender/keys.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gain/control.h"
#include "platform/core/log.h"

namespace {

using sender::ApplyVolumeCommand;

// Sends the process log to a memory file for the life of the object.
class LogCapture {
 public:
  // The log descriptor is shared by the whole process, so only one LogCapture may live at a time.
  LogCapture() : fd_(memfd_create("log", MFD_CLOEXEC)) { platform::SetLogFd(fd_); }
  ~LogCapture() {
    // Must come before the close, or later messages would go to a closed descriptor or to whatever
    // file reuses its number.
    platform::SetLogFd(STDERR_FILENO);
    close(fd_);
  }
  // The messages logged so far, without their time stamps.
  std::vector<std::string> Messages() const {
    std::string all;
    char buf[4096];
    for (off_t off = 0;;) {
      // pread leaves the file offset alone, so reading the messages does not move the place where
      // the next one is written.
      ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
      off += n;
    }
    std::vector<std::string> out;
    size_t start = 0;
    // Only text ended by a line feed counts as a message.
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = all.substr(start, nl - start);
      // The stamp takes 10 + 1 + 8 + 1 = 20 characters; a line no longer than that is kept whole.
      out.push_back(line.size() > 20 ? line.substr(20) : line);  // "YYYY/MM/DD HH:MM:SS "
    }
    return out;
  }

 private:
  int fd_;
};

// A pipe holding input and already closed at the writing end, so a reader sees it
// all and then the end of input.
int PipeWith(const std::string& input) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  // Nothing reads until this function has returned, so a write beyond the pipe's capacity would
  // block for good. 1 << 18 is 262,144 bytes, well above the 64 KiB that Linux usually gives.
  fcntl(p[1], F_SETPIPE_SZ, 1 << 18);  // room for the over-long lines
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = write(p[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(p[1]);
  // The caller owns the reading end and must close it; -1 means the input did not go in whole.
  return off == input.size() ? p[0] : -1;
}

TEST(ParseVol, Numbers) {
  struct Case {
    std::string in;
    double want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Leading blanks are skipped and anything after the number is ignored, so "50%" is 50, not a
  // half, and "1e" is 1. Hexadecimal works too: 0x1p-1 is 1 / 2 = 0.5. A number too large, such as
  // 1e999, gives infinity rather than an error.
  const Case cases[] = {
      {"2", 2},        {"  2", 2},         {"\t-1", -1},       {"+0.2", 0.2},        {"1.5x", 1.5},
      {"50%", 50},     {"1e9", 1e9},       {"2.5E-1", 0.25},   {".5", 0.5},          {"5.", 5},
      {"0x1p-1", 0.5}, {"0X1P-1", 0.5},    {"0x10", 16},       {"inf", inf},         {"INF", inf},
      {"Infinity", inf}, {"-inf", -inf},   {"1e999", inf},     {"007", 7},           {"1e", 1},
      {"1.5 2.5", 1.5}, {"0", 0},          {"-0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = sender::parseVol(c.in);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.value(), c.want);
  }
}

// Separate from the table above because NaN is not equal to itself, so EXPECT_EQ could not check
// it.
TEST(ParseVol, NotANumberWords) {
  for (const char* in : {"nan", "NaN", "NAN", "nAn", "-nan", "nan(123)"}) {
    SCOPED_TRACE(in);
    auto v = sender::parseVol(in);
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(std::isnan(v.value()));
  }
}

// Fails when no number stands at the very front, even if one follows, as in "x1" and "%50".
TEST(ParseVol, Rejected) {
  for (const char* in : {"", "   ", "+", "-", "abc", ".", "e5", "++1", "x1", "in", "na", "%50", "m"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(sender::parseVol(in).ok());
  }
}

// Feeds lines one by one and collects what each would log ("" for nothing).
std::vector<std::string> TypeLines(gain::Control& vol, const std::vector<std::string>& lines) {
  std::vector<std::string> logged;
  for (const auto& l : lines) logged.push_back(ApplyVolumeCommand(vol, l).value_or(""));
  return logged;
}

TEST(VolumeCommands, RaiseStepsUpToTheCeiling) {
  for (const char* key : {"+", "="}) {
    SCOPED_TRACE(key);
    auto vol = gain::Control::New(1.0);
    // The figures fit steps of 26 out of 256: the fourth gives 256 + 4 * 26 = 360, or 140.6%,
    // logged as 141%.
    auto logged = TypeLines(*vol, std::vector<std::string>(31, key));
    EXPECT_EQ(std::vector<std::string>(logged.begin(), logged.begin() + 5),
              (std::vector<std::string>{"volume: 110%", "volume: 120%", "volume: 130%", "volume: 141%",
                                        "volume: 151%"}));
    // Index 28 is the 29th step: 256 + 29 * 26 = 1010, logged as 395%. The next would give 1036
    // and is held at 1024.
    EXPECT_EQ(logged[28], "volume: 395%");
    EXPECT_EQ(logged[29], "volume: 400%");
    EXPECT_EQ(logged[30], "volume: 400%");
    EXPECT_EQ(vol->ManualValue(), 1024);
  }
}

TEST(VolumeCommands, LowerStepsDownToZero) {
  for (const char* key : {"-", "_"}) {
    SCOPED_TRACE(key);
    auto vol = gain::Control::New(1.0);
    // Nine steps leave 256 - 9 * 26 = 22, logged as 9%. The tenth would go below zero and is held
    // at 0.
    EXPECT_EQ(TypeLines(*vol, std::vector<std::string>(11, key)),
              (std::vector<std::string>{"volume: 90%", "volume: 80%", "volume: 70%", "volume: 59%", "volume: 49%",
                                        "volume: 39%", "volume: 29%", "volume: 19%", "volume: 9%", "volume: 0%",
                                        "volume: 0%"}));
    EXPECT_EQ(vol->ManualValue(), 0);
  }
}

TEST(VolumeCommands, MuteRaiseUnity) {
  auto vol = gain::Control::New(2.0);
  // Muting forgets the earlier 200%: a raise afterwards starts from zero and gives 10%, and unity
  // gives 100%.
  EXPECT_EQ(TypeLines(*vol, {"m", "+", "mute", "u", "unity"}),
            (std::vector<std::string>{"volume: muted", "volume: 10%", "volume: muted", "volume: 100%",
                                      "volume: 100%"}));
  EXPECT_EQ(vol->ManualValue(), 256);
}

TEST(VolumeCommands, TypedNumbers) {
  struct Case {
    std::string line;
    int32_t manual;
    std::string logged;
  };
  // A typed number is a factor, not a percentage, so "50%" means 50 and is held at 400%. Negative
  // numbers and nan give 0. The fraction of a unit is cut: 0.2 * 256 = 51.2 is stored as 51.
  const Case cases[] = {
      {"0", 0, "volume: 0%"},        {"1", 256, "volume: 100%"},     {"1.0", 256, "volume: 100%"},
      {"2", 512, "volume: 200%"},    {"0.5", 128, "volume: 50%"},    {"0.125", 32, "volume: 12%"},
      {"9", 1024, "volume: 400%"},   {"50%", 1024, "volume: 400%"},  {"1e9", 1024, "volume: 400%"},
      {"-1", 0, "volume: 0%"},       {"nan", 0, "volume: 0%"},       {"+0.2", 51, "volume: 20%"},
      {"1.5x", 384, "volume: 150%"}, {"0x1p-1", 128, "volume: 50%"}, {"INF", 1024, "volume: 400%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Starts at 768, a value no case expects, so a line that was ignored cannot pass.
    auto vol = gain::Control::New(3.0);
    EXPECT_EQ(ApplyVolumeCommand(*vol, c.line), c.logged);
    EXPECT_EQ(vol->ManualValue(), c.manual);
  }
}

TEST(VolumeCommands, LinesThatChangeNothing) {
  // Commands match the whole line and its case: "++" is not two raises, and "M" does not mute.
  for (const char* line : {"M", "Mute", "UNITY", "U", "++", "--", "+-", "abc", "", "volume 2", "=="}) {
    SCOPED_TRACE(line);
    auto vol = gain::Control::New(1.5);
    EXPECT_EQ(ApplyVolumeCommand(*vol, line), std::nullopt);
    EXPECT_EQ(vol->ManualValue(), 384);
  }
}

TEST(VolumeCommands, UnityLogsTheUserFactorNotTheEffectiveOne) {
  auto vol = gain::Control::New(2.0);
  // Halves the effective volume: 1.0 * 128 / 256 = 0.5, while the logged figure stays at 100%.
  vol->SetOS(128);
  EXPECT_EQ(ApplyVolumeCommand(*vol, "u"), "volume: 100%");
  EXPECT_EQ(vol->Effective(), 0.5);
  EXPECT_EQ(vol->OSFactorValue(), 128);  // the desktop's factor is left alone
}

TEST(VolumeKeys, ReadsLinesFromTheInput) {
  LogCapture log;
  auto vol = gain::Control::New(1.0);
  // Blank lines and "abc" log nothing. MUTE is no command either (see LinesThatChangeNothing), so
  // the second mute comes from the m between a no-break space and an ideographic space. The last
  // line counts although no line feed ends it.
  int fd = PipeWith("  m  \nu\r\n2\r\n\n\t+ \nMUTE\nabc\n\r\n\xc2\xa0m\xe3\x80\x80\n0.5");
  ASSERT_GE(fd, 0);
  sender::volumeKeys(*vol, fd);
  close(fd);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"volume: muted", "volume: 100%", "volume: 200%",
                                                      "volume: 210%", "volume: muted", "volume: 50%"}));
  EXPECT_EQ(vol->ManualValue(), 128);
}

TEST(VolumeKeys, LastLineWithoutLineFeedKeepsDroppingTheCarriageReturn) {
  LogCapture log;
  auto vol = gain::Control::New(1.0);
  int fd = PipeWith("m\r");
  ASSERT_GE(fd, 0);
  sender::volumeKeys(*vol, fd);
  close(fd);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"volume: muted"});
}

TEST(VolumeKeys, LongestLineIsAccepted) {
  LogCapture log;
  auto vol = gain::Control::New(1.0);
  // The 65,532 blanks also show that the limit applies to the line as read, before trimming.
  std::string longest = "0.5" + std::string(65532, ' ');  // 65,535 bytes before the line feed
  int fd = PipeWith(longest + "\n2\n");
  ASSERT_GE(fd, 0);
  sender::volumeKeys(*vol, fd);
  close(fd);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"volume: 50%", "volume: 200%"}));
}

TEST(VolumeKeys, OverLongLineEndsTheReader) {
  // The long line has 3 + 65,533 = 65,536 bytes, one over the limit, whether or not a line feed
  // ends it. A final 256 proves that neither its 0.5 (128) nor the later 2 (512) was applied.
  for (const char* after : {"\n2\n", ""}) {
    SCOPED_TRACE(after[0] ? "more lines follow" : "end of input follows");
    LogCapture log;
    auto vol = gain::Control::New(1.5);
    // Earlier lines still count; the over-long one and everything after it do not.
    std::string tooLong = "0.5" + std::string(65533, ' ');
    int fd = PipeWith("u\n" + tooLong + after);
    ASSERT_GE(fd, 0);
    sender::volumeKeys(*vol, fd);
    close(fd);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"volume: 100%"});
    EXPECT_EQ(vol->ManualValue(), 256);
  }
}

TEST(VolumeKeys, EmptyOrClosedInputEndsAtOnce) {
  LogCapture log;
  auto vol = gain::Control::New(1.5);
  int fd = PipeWith("");
  ASSERT_GE(fd, 0);
  sender::volumeKeys(*vol, fd);
  close(fd);
  // /dev/null reports the end of input on the first read, like the empty pipe above.
  fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  sender::volumeKeys(*vol, fd);
  close(fd);
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_EQ(vol->ManualValue(), 384);
}

TEST(VolumeKeys, EndedContextStopsTheWait) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);  // the writing end stays open: a plain read would block
  auto ctx = platform::Context::Background();
  // Cancelled before the call, so no second thread is needed. If volumeKeys ignored the context,
  // this test would hang rather than fail.
  ctx->Cancel();
  auto vol = gain::Control::New(1.0);
  sender::volumeKeys(*ctx, *vol, p[0]);
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(vol->ManualValue(), 256);
}

}  // namespace
