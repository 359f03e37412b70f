#include "orvalcast-recv/player.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/core/signals.h"
#include "support/fake_tool.h"

namespace receiver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fake players in a private folder that is all of PATH.
class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkfifo(tools_.Path("never").c_str(), 0600), 0);
    // What a write to a player that has gone must give: EPIPE, not the end of the tests.
    platform::IgnoreBrokenPipe();
  }

  // Records its arguments and copies its standard input to a file.
  void InstallRecorder() { tools_.Tool("pacat", "printf '%s\\n' \"$@\" > \"$DIR/args\"\nexec /bin/cat > \"$DIR/out\""); }
  // Never reads its standard input; stays until killed.
  void InstallStalled() { tools_.Tool("pacat", "read -r _ <> \"$DIR/never\""); }
  void Install(const std::string& name, const std::string& body) { tools_.Tool(name, body); }
  std::string Slurp(const std::string& name) { return tools_.read(name); }

  FakeToolDir tools_;
  platform::Ctx ctx_ = platform::Context::Background();
};

TEST_F(PlayerTest, PassesWholeFramesThroughAndPlaysOut) {
  InstallRecorder();
  auto p = Player::Start(*ctx_);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  const std::vector<uint8_t> a = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> cut = {9, 10, 11, 12, 13, 14};  // a frame and a half
  ASSERT_TRUE(p->Write(a).ok());
  ASSERT_TRUE(p->Write(cut).ok());
  ASSERT_TRUE(p->Write({}).ok());
  auto st = p->Finish(*ctx_, 10s);
  EXPECT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(Slurp("out"), std::string("\1\2\3\4\5\6\7\10\11\12\13\14"));
  EXPECT_EQ(Slurp("args"), "--raw\n--format=s16le\n--rate=48000\n--channels=2\n--latency-msec=60\n");
  EXPECT_EQ(p->DroppedBytes(), 0u);
  EXPECT_FALSE(p->Write(a).ok()) << "written after the end";
}

TEST_F(PlayerTest, PlayerThatEndsIsReportedWithItsStatus) {
  Install("pacat", "#!/bin/sh\nexit 3\n");
  auto p = Player::Start(*ctx_);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_EQ(platform::WaitFd(*ctx_, p->ExitFd(), POLLIN, 10s), platform::WaitResult::Ready);
  EXPECT_TRUE(p->Exited(*ctx_));
  auto w = p->Write(std::vector<uint8_t>(3840, 0));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "write: broken pipe");
  auto st = p->Finish(*ctx_, 10s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "exit status 3");
}

TEST_F(PlayerTest, StalledPlayerCostsSoundNotTime) {
  InstallStalled();
  auto p = Player::Start(*ctx_);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  const std::vector<uint8_t> payload(3840, 1);
  constexpr size_t packets = 100;  // far more than a pipe holds
  for (size_t i = 0; i < packets; ++i) ASSERT_TRUE(p->Write(payload).ok()) << i;
  const uint64_t total = packets * payload.size();
  EXPECT_GT(p->DroppedBytes(), 0u);
  EXPECT_LT(p->DroppedBytes(), total);
  EXPECT_EQ(p->DroppedBytes() % payload.size(), 0u) << "a payload was cut";
  EXPECT_FALSE(p->Exited(*ctx_));
  auto st = p->Finish(*ctx_, 0s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "signal: killed");
}

TEST_F(PlayerTest, CancelledRunDoesNotWaitForThePlayOut) {
  InstallStalled();
  auto ctx = platform::Context::WithCancel(*ctx_);
  auto p = Player::Start(*ctx);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ctx->Cancel();
  // The grace is an hour: only the cancellation can end this wait.
  auto st = p->Finish(*ctx, 1h);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "signal: killed");
}

TEST_F(PlayerTest, MissingPlayer) {
  auto p = Player::Start(*ctx_);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "exec: \"pacat\": executable file not found in $PATH");
}

}  // namespace
}  // namespace receiver
