#include "gain/control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <latch>
#include <limits>
#include <thread>
#include <vector>

namespace gain {
namespace {

struct Q8Case {
  double in;
  int32_t want;
};

TEST(ClampQ8, RoundsHalfUpAndHoldsToRange) {
  const double inf = std::numeric_limits<double>::infinity();
  const Q8Case cases[] = {
      {0.0, 0},
      {0.1, 26},
      {0.5, 128},
      {1.0, 256},
      {1.5, 384},
      {0.001, 0},  // 0.256 + 0.5 truncates to 0
      {0.002, 1},  // 0.512 + 0.5 truncates to 1
      {1.0 / 512, 1},  // exactly half a step rounds up
      {1023.0 / 256, 1023},
      {3.998046875, 1024},  // 1023.5: the first value that reaches the ceiling
      {4.0, 1024},
      {4.5, 1024},
      {1e9, 1024},
      {1e300, 1024},  // beyond the 32-bit range
      {inf, 1024},
      {-0.5, 0},
      {-1.0 / 512, 0},  // -0.5 + 0.5 is 0
      {-1e300, 0},
      {-inf, 0},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clampQ8(c.in), c.want) << "v=" << c.in;
  }
}

TEST(ControlNew, SetsAllThreeFields) {
  struct Case {
    double vol;
    int32_t manual;
  };
  const Case cases[] = {
      {1.0, 256}, {0.1, 26}, {4.5, 1024}, {1e9, 1024},
      {-0.5, 0},  {std::nan(""), 0}, {0.001, 0}, {0.002, 1},
  };
  for (const auto& c : cases) {
    auto ctl = Control::New(c.vol);
    EXPECT_EQ(ctl->ManualValue(), c.manual) << "vol=" << c.vol;
    EXPECT_EQ(ctl->OSFactorValue(), unity) << "vol=" << c.vol;
    EXPECT_EQ(ctl->Q8Value(), c.manual) << "vol=" << c.vol;
  }
}

TEST(ControlRecompute, EffectiveIsProductFlooredAndCapped) {
  struct Case {
    int32_t manual, os, q8;
  };
  const Case cases[] = {
      {1024, 1024, 1024},  // 4.0 x 4.0 is held at 4.0
      {512, 512, 1024},
      {255, 255, 254},  // 254.00390625 floors
      {256, 129, 129},
      {300, 256, 300},
      {700, 0, 0},
      {0, 1024, 0},
      {1, 255, 0},
  };
  for (const auto& c : cases) {
    // Both orders of writing the factors must land on the same q8.
    auto a = Control::New(c.manual / 256.0);
    a->SetOS(c.os);
    auto b = Control::New(1.0);
    b->SetOS(c.os);
    b->Set(c.manual / 256.0);
    for (const Control* ctl : {a.get(), b.get()}) {
      EXPECT_EQ(ctl->ManualValue(), c.manual);
      EXPECT_EQ(ctl->OSFactorValue(), c.os);
      EXPECT_EQ(ctl->Q8Value(), c.q8) << c.manual << " x " << c.os;
      EXPECT_EQ(ctl->Effective(), c.q8 / 256.0);
      EXPECT_EQ(ctl->Get(), c.manual / 256.0);
    }
  }
}

TEST(ControlAdd, StepsByWholeQ8UnitsWithinRange) {
  struct Case {
    int32_t from;
    double delta;
    int32_t to;
  };
  const Case cases[] = {
      {256, 0.1, 282}, {1010, 0.1, 1024}, {1024, 0.1, 1024}, {0, 0.1, 26},
      {256, -0.1, 230}, {26, -0.1, 0},    {10, -0.1, 0},     {0, -0.1, 0},
  };
  for (const auto& c : cases) {
    auto ctl = Control::New(c.from / 256.0);
    ASSERT_EQ(ctl->ManualValue(), c.from);
    const double got = ctl->Add(c.delta);
    EXPECT_EQ(ctl->ManualValue(), c.to) << c.from << " + " << c.delta;
    EXPECT_EQ(got, c.to / 256.0);
    EXPECT_EQ(ctl->Q8Value(), c.to);
  }
  EXPECT_EQ(Control::New(1.0)->Add(0.1), 1.1015625);
}

TEST(ControlAdd, RepeatedStepsNeverDrift) {
  auto ctl = Control::New(0.0);
  for (int32_t want = 26; want < maxVol; want += 26) {
    ctl->Add(0.1);
    ASSERT_EQ(ctl->ManualValue(), want);
  }
  ctl->Add(0.1);
  EXPECT_EQ(ctl->ManualValue(), maxVol);
  for (int32_t want = maxVol - 26; want > 0; want -= 26) {
    ctl->Add(-0.1);
    ASSERT_EQ(ctl->ManualValue(), want);
  }
  ctl->Add(-0.1);
  EXPECT_EQ(ctl->ManualValue(), 0);
}

TEST(ControlAdd, KeepsTheDesktopFactor) {
  auto ctl = Control::New(1.0);
  ctl->SetOS(128);
  ctl->Add(0.1);
  EXPECT_EQ(ctl->ManualValue(), 282);
  EXPECT_EQ(ctl->OSFactorValue(), 128);
  EXPECT_EQ(ctl->Q8Value(), 141);
}

std::vector<uint8_t> SamplesLE(const std::vector<int16_t>& s) {
  std::vector<uint8_t> b(s.size() * 2);
  std::memcpy(b.data(), s.data(), b.size());  // x86 and friends are little-endian
  return b;
}

// A control whose effective factor is q (through the user's factor alone).
std::unique_ptr<Control> ControlAt(int32_t q) {
  auto ctl = Control::New(q / 256.0);
  EXPECT_EQ(ctl->Q8Value(), q);
  return ctl;
}

TEST(ControlApply, ScalesSamples) {
  struct Case {
    int32_t q;
    int16_t in, out;
  };
  const Case cases[] = {
      {512, 16384, 32767},   {512, 16383, 32766},   {512, -16384, -32768},
      {512, -16385, -32768}, {1024, 32767, 32767},  {1024, -32768, -32768},
      {1024, 8191, 32764},   {0, 12345, 0},         {0, -32768, 0},
      {128, -1, -1},         {128, 1, 0},           {128, -3, -2},
      {128, 3, 1},           {128, -32768, -16384}, {255, 32767, 32639},
      {257, 32767, 32767},   {257, -32768, -32768}, {257, -256, -257},
  };
  for (const auto& c : cases) {
    // Many copies, so that the wide kernel's body and its tail both see the sample,
    // starting at an odd address as a payload behind a header may.
    constexpr size_t kSamples = 41;
    const auto payload = SamplesLE(std::vector<int16_t>(kSamples, c.in));
    const auto want = SamplesLE(std::vector<int16_t>(kSamples, c.out));
    std::vector<uint8_t> backing(payload.size() + 1 + 8, 0xAB);
    std::memcpy(backing.data() + 1, payload.data(), payload.size());

    ControlAt(c.q)->Apply(std::span<uint8_t>(backing.data() + 1, payload.size()));

    EXPECT_EQ(std::vector<uint8_t>(backing.begin() + 1, backing.begin() + 1 + payload.size()), want)
        << c.in << " x " << c.q;
    EXPECT_EQ(backing[0], 0xAB);
    EXPECT_EQ(backing.back(), 0xAB);
  }
}

TEST(ControlApply, LeavesBufferAloneAtUnity) {
  auto plain = Control::New(1.0);
  // Manual 512 with desktop 0.5 is unity too.
  auto viaOS = Control::New(2.0);
  viaOS->SetOS(128);
  ASSERT_EQ(viaOS->Q8Value(), unity);
  for (const Control* ctl : {plain.get(), viaOS.get()}) {
    for (size_t len : {0, 1, 2, 5, 33, 3840, 3841}) {
      std::vector<uint8_t> buf(len);
      for (size_t i = 0; i < len; ++i) {
        buf[i] = static_cast<uint8_t>(i * 37 + 11);
      }
      const auto before = buf;
      ctl->Apply(buf);
      EXPECT_EQ(buf, before) << "len=" << len;
    }
  }
}

TEST(ControlApply, OddLastByteAndEmptyBuffer) {
  auto ctl = ControlAt(512);
  std::vector<uint8_t> buf = {0x10, 0x00, 0xFF, 0xFF, 0x7E};  // 16, -1, then a stray byte
  ctl->Apply(buf);
  EXPECT_EQ(buf, (std::vector<uint8_t>{0x20, 0x00, 0xFE, 0xFF, 0x7E}));

  ctl->Apply(std::span<uint8_t>());
  std::vector<uint8_t> one = {0x55};
  ctl->Apply(one);
  EXPECT_EQ(one[0], 0x55);
}

// One payload is scaled by one factor, whatever the other threads do meanwhile.
// Meant to run under ThreadSanitizer as well.
TEST(ControlConcurrency, WritersAndApplyShareTheControl) {
  auto ctl = Control::New(1.0);
  constexpr int kRounds = 20000;
  std::atomic<bool> bad{false};

  std::thread keys([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (i % 3 == 0) {
        ctl->Add(i % 2 ? 0.1 : -0.1);
      } else {
        ctl->Set((i % 17) * 0.25);
      }
      (void)ctl->Get();
    }
  });
  std::thread bridge([&] {
    for (int i = 0; i < kRounds; ++i) {
      ctl->SetOS((i % 9) * 32);
      (void)ctl->Effective();
    }
  });
  std::thread streamer([&] {
    // Every sample is 256, so after scaling by q each reads q (or 256 when skipped).
    std::vector<uint8_t> buf(3840);
    for (int i = 0; i < kRounds / 4; ++i) {
      for (size_t j = 0; j < buf.size(); j += 2) {
        buf[j] = 0x00;
        buf[j + 1] = 0x01;
      }
      ctl->Apply(buf);
      const int first = buf[0] | (buf[1] << 8);
      if (first > maxVol) {
        bad = true;
      }
      for (size_t j = 0; j < buf.size(); j += 2) {
        if ((buf[j] | (buf[j + 1] << 8)) != first) {
          bad = true;
        }
      }
    }
  });
  keys.join();
  bridge.join();
  streamer.join();

  EXPECT_FALSE(bad.load()) << "a payload was scaled by more than one factor";
  // No write repairs the product: the last writes alone must have left it right.
  const int64_t want = std::min<int64_t>(maxVol, int64_t{ctl->ManualValue()} * ctl->OSFactorValue() / 256);
  EXPECT_EQ(ctl->Q8Value(), want);
}

// The keyboard and the follower write at once: every product read afterwards is
// the product of the two factors in force, never of an older pair.
TEST(ControlConcurrency, ProductAlwaysMatchesTheFactorsInForce) {
  for (int round = 0; round < 200; ++round) {
    Control ctl(1.0);
    std::latch start(2);  // both write from the same moment on
    std::thread keys([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 50; ++i) ctl.Set((i % 7) * 0.5);
    });
    std::thread follower([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 50; ++i) ctl.SetOS((i % 5) * 64);
    });
    keys.join();
    follower.join();
    ASSERT_EQ(ctl.Q8Value(), Combine(ctl.ManualValue(), ctl.OSFactorValue())) << "round " << round;
  }
}

TEST(ControlConcurrency, StepsFromTwoThreadsAllCount) {
  Control ctl(0.0);
  auto press = [&] {
    for (int i = 0; i < 15; ++i) ctl.Add(0.1);
  };
  std::thread a(press), b(press);
  a.join();
  b.join();
  EXPECT_EQ(ctl.ManualValue(), 30 * 26);
}

}  // namespace
}  // namespace gain
