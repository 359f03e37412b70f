/*
 * Feeds numbered packets with made-up arrival times into a Session and checks what comes out: the
 * length of the WAV file, the lines on stderr and the time of the last packet. Arrival times are
 * start_ plus an offset handed to Take, so minutes of stream run without sleeping. The first test
 * gives the session a WAV writer owned by the fixture; the others pass null and look at the
 * reporting alone.
 */
#include "orvalcast-recv/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "proto/packet.h"

namespace receiver {
namespace {

using namespace std::chrono_literals;
using Clock = Session::Clock;

constexpr size_t Frames = 960;  // 20 ms

std::vector<uint8_t> Packet(uint32_t seq) {
  std::vector<uint8_t> p(proto::PacketSize(Frames), 0x11);
  proto::Encode(p, seq);
  return p;
}

// A session writing to a WAV file of its own; Frames() reads back what it holds.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/recv-session-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/out.wav";
    auto w = WavWriter::Create(path_, WavFormat{proto::SampleRate, proto::Channels, 16});
    ASSERT_TRUE(w.ok());
    wav_.emplace(std::move(w.value()));
  }
  void TearDown() override {
    // The file goes first, since rmdir removes a directory only when it is empty.
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  // The seconds of sound and silence in the file once closed.
  double Seconds() {
    EXPECT_TRUE(wav_->Close().ok());
    struct stat st {};
    EXPECT_EQ(stat(path_.c_str(), &st), 0);
    // The 44 bytes are the WAV header. Two seconds are 96000 frames of 4 bytes, so a file of
    // 384044 bytes gives 2.0.
    return static_cast<double>(st.st_size - 44) / proto::FrameSize / proto::SampleRate;
  }

  platform::Ctx ctx_ = platform::Context::Background();
  Options opt_;
  std::string dir_, path_;
  std::optional<WavWriter> wav_;
  const Clock::time_point start_ = Clock::now();
};

TEST_F(SessionTest, TheWavNeverHoldsMoreThanTheTimePassed) {
  struct Case {
    const char* what;
    int packets;
    Clock::duration every;  // between arrivals
    uint32_t seqStep;       // between numbers
    double wantAtMost, wantAtLeast;
  } cases[] = {
      {"a sender in real time keeps everything", 100, 20ms, 1, 2.0, 2.0},
      {"a flood in no time: one second at most", 1000, 0ms, 1, 1.0, 0.9},
      {"a flood over 2 s: the time passed, 2 % and one second", 5000, 400us, 1, 3.06, 2.9},
      {"a sound card 1 % fast keeps everything for long", 5000, 19800us, 1, 100.0, 100.0},
      {"numbers far ahead: their silence fits the time too", 50, 20ms, 100000, 2.0, 0.9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Run by hand so that a case starts with a new folder and an empty WAV; otherwise the sound of
    // earlier cases would add to its length.
    TearDown();
    SetUp();
    testing::internal::CaptureStderr();
    {
      // The session holds a pointer to the writer, so it ends with this scope, before Seconds()
      // closes the file.
      Session s(*ctx_, opt_, &*wav_, start_);
      for (int i = 0; i < c.packets; ++i) s.Take(Packet(static_cast<uint32_t>(i) * c.seqStep), start_ + i * c.every);
    }
    (void)testing::internal::GetCapturedStderr();
    const double got = Seconds();
    EXPECT_LE(got, c.wantAtMost + 0.001);
    EXPECT_GE(got, c.wantAtLeast);
  }
}

TEST_F(SessionTest, RestartLinesAreRateLimited) {
  Session s(*ctx_, opt_, nullptr, start_);
  testing::internal::CaptureStderr();
  // A forged stream restarts the count 50 times a second for 12 s.
  auto at = start_;
  // Each round goes from 5000 back to 0, which makes 600 restarts; they may yield two lines, the
  // second carrying the count of those held back.
  for (int i = 0; i < 600; ++i, at += 20ms) {
    s.Take(Packet(5000), at);
    s.Take(Packet(0), at + 10ms);
  }
  const std::string out = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(out.substr(pos, nl - pos));
  }
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_NE(lines[0].find("sequence went back from 5000 to 0: the sender started a new stream"), std::string::npos);
  EXPECT_NE(lines[1].find("the sender started a new stream ("), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" more restarts since the last such line)"), std::string::npos) << lines[1];
}

TEST_F(SessionTest, TheLastPacketsTime) {
  Session s(*ctx_, opt_, nullptr, start_);
  EXPECT_FALSE(s.LastPacketSeconds());
  s.Take(Packet(0), start_ + 1s);
  s.Take(Packet(1), start_ + 5s);
  std::vector<uint8_t> junk(20, 0);
  s.Take(junk, start_ + 9s);  // not a packet: not the stream
  // The value counts seconds from start_ and is empty until a packet arrives. The junk at 9 s
  // leaves it at 5.0.
  ASSERT_TRUE(s.LastPacketSeconds());
  EXPECT_DOUBLE_EQ(*s.LastPacketSeconds(), 5.0);
}

}  // namespace
}  // namespace receiver
