/*
 * Checks WavWriter by reading its finished files back as raw bytes. The fixture gives every test
 * its own temporary directory and output path; a test creates a writer there, writes sound or
 * silence, calls Close, and only then compares header fields and data. The format used throughout
 * is 48000 frames per second, 2 channels and 16 bits, so a frame is 4 bytes and the sound starts
 * at byte 44.
 */
#include "orvalcast-recv/wav_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace receiver {
namespace {

class WavWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/recv-wav-XXXXXX";
    // mkdtemp writes the real name over the X's, so tmpl must be a writable array and is copied to
    // dir_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/out.wav";
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the file goes first. A test that creates another
    // file there must delete it itself.
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::vector<uint8_t> Contents() const {
    std::ifstream f(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  static uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    // The top byte is widened first, since 0x80 or more shifted by 24 does not fit a signed int.
    // Nothing checks the range, so assert the file size before calling this.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
  }
  static uint32_t Le16(const std::vector<uint8_t>& b, size_t at) { return b[at] | (b[at + 1] << 8); }

  std::string dir_, path_;
};

TEST_F(WavWriterTest, HeaderDescribesTheDataWritten) {
  auto w = WavWriter::Create(path_, {48000, 2, 16});
  ASSERT_TRUE(w.ok()) << w.error().Message();
  const std::vector<uint8_t> a = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> b = {9, 10, 11, 12, 13, 14};  // one frame and half of another
  ASSERT_TRUE(w->Write(a).ok());
  ASSERT_TRUE(w->Write(b).ok());
  ASSERT_TRUE(w->Close().ok());

  const auto f = Contents();
  // 8 + 6 = 14 bytes went in, but only three whole frames, 12 bytes, are in the file; the trailing
  // half frame is left out.
  ASSERT_EQ(f.size(), 44u + 12);
  EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data.
  EXPECT_EQ(Le32(f, 4), 36u + 12);
  EXPECT_EQ(std::string(f.begin() + 8, f.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(Le32(f, 16), 16u);     // fmt chunk size
  EXPECT_EQ(Le16(f, 20), 1u);      // integer PCM
  EXPECT_EQ(Le16(f, 22), 2u);      // channels
  EXPECT_EQ(Le32(f, 24), 48000u);  // frames per second
  EXPECT_EQ(Le32(f, 28), 192000u); // bytes per second
  EXPECT_EQ(Le16(f, 32), 4u);      // bytes per frame
  EXPECT_EQ(Le16(f, 34), 16u);     // bits per sample
  EXPECT_EQ(std::string(f.begin() + 36, f.begin() + 40), "data");
  EXPECT_EQ(Le32(f, 40), 12u);
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 44, f.end()), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// Silence longer than one internal piece, between two frames of sound.
TEST_F(WavWriterTest, SilenceKeepsTheFrames) {
  auto w = WavWriter::Create(path_, {48000, 2, 16});
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->Write(std::vector<uint8_t>{1, 2, 3, 4}).ok());
  ASSERT_TRUE(w->WriteSilence(1500).ok());
  ASSERT_TRUE(w->Write(std::vector<uint8_t>{5, 6, 7, 8}).ok());
  ASSERT_TRUE(w->Close().ok());
  const auto f = Contents();
  // 1500 silent frames and one frame of sound on each side make 1502 frames of 4 bytes.
  ASSERT_EQ(f.size(), 44u + 4 * 1502);
  EXPECT_EQ(Le32(f, 40), 4u * 1502);
  std::vector<uint8_t> want = {1, 2, 3, 4};
  want.resize(4 + 4 * 1500, 0);
  want.insert(want.end(), {5, 6, 7, 8});
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 44, f.end()), want);
}

TEST_F(WavWriterTest, EmptyFileIsStillValid) {
  auto w = WavWriter::Create(path_, {48000, 2, 16});
  ASSERT_TRUE(w.ok());
  // Close without any Write must still leave a complete header, with a data size of 0.
  ASSERT_TRUE(w->Close().ok());
  const auto f = Contents();
  ASSERT_EQ(f.size(), 44u);
  EXPECT_EQ(Le32(f, 4), 36u);
  EXPECT_EQ(Le32(f, 40), 0u);
}

TEST_F(WavWriterTest, CreateFailsWithTheReason) {
  // The parent directory does not exist, so the failure comes from Create itself, and its message
  // names the path.
  auto w = WavWriter::Create(dir_ + "/missing/out.wav", {48000, 2, 16});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "create " + dir_ + "/missing/out.wav: no such file or directory");
}

}  // namespace
}  // namespace receiver
