/*
 * Turns received packets into counts of loss, reordering and restarts, and into sound level and
 * gap lengths. Stats::Add decodes the header, lets SequenceTracker judge the number, and passes
 * the payload to LevelMeter unless it is a duplicate. The overload with an arrival time runs that
 * path first, then feeds the jitter and lateness meters and measures the silence before a restart.
 * The tracker keeps a ring of bits for the numbers from base_ to highest_ and a short list of open
 * gaps, and both must change together with lost_.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace receiver {

// The spare place is for FillGap: splitting one of 64 gaps makes 65 for a moment, and the vector
// must not reallocate then.
SequenceTracker::SequenceTracker() : bits_(Window / 64, 0) { gaps_.reserve(MaxOpenGaps + 1); }

double SequenceTracker::LossPercent() const {
  const uint64_t expected = received_ + lost_;
  return expected == 0 ? 0.0 : 100.0 * static_cast<double>(lost_) / static_cast<double>(expected);
}

uint64_t SequenceTracker::LongestGap() const {
  uint64_t longest = settledGap_;
  for (const Gap& g : gaps_) longest = std::max<uint64_t>(longest, g.length);
  return longest;
}

void SequenceTracker::OpenGap(uint32_t start, uint32_t length) {
  if (length == 0) return;
  // With the list full, the front gap's length is kept in settledGap_ before it goes, so
  // LongestGap still knows it.
  if (gaps_.size() >= MaxOpenGaps) {
    settledGap_ = std::max<uint64_t>(settledGap_, gaps_.front().length);
    gaps_.erase(gaps_.begin());
  }
  gaps_.push_back({start, length});
}

void SequenceTracker::FillGap(uint32_t seq) {
  for (size_t i = 0; i < gaps_.size(); ++i) {
    const Gap g = gaps_[i];
    // Unsigned subtraction works across the wrap: with start 4294967294 and length 5, number 1
    // gives 3 and is inside. A number before the start gives a huge value and fails the length
    // test.
    const uint32_t at = seq - g.start;  // serial offset into the gap
    if (at >= g.length) continue;
    // Number 12 in the gap {10, 5} gives at = 2 and leaves {10, 2} and {13, 2}. At either edge one
    // piece has length 0 and is not inserted.
    const Gap before{g.start, at};
    const Gap after{seq + 1, g.length - at - 1};
    gaps_.erase(gaps_.begin() + static_cast<std::ptrdiff_t>(i));
    // Two pieces for one: there is room, as one was just taken out.
    for (const Gap& piece : {before, after}) {
      if (piece.length > 0) gaps_.insert(gaps_.begin() + static_cast<std::ptrdiff_t>(i++), piece);
    }
    if (gaps_.size() > MaxOpenGaps) {
      settledGap_ = std::max<uint64_t>(settledGap_, gaps_.front().length);
      gaps_.erase(gaps_.begin());
    }
    return;
  }
}

void SequenceTracker::SettleGaps(bool all) {
  // start + length is one past the last missing number, so {10, 5} becomes final once base_
  // reaches 15. A gap only partly below base_ stays open at its full length.
  std::erase_if(gaps_, [&](const Gap& g) {
    // Numbers older than the window's base count as lost for good.
    const bool final = all || static_cast<int32_t>(g.start + g.length - base_) <= 0;
    if (final) settledGap_ = std::max<uint64_t>(settledGap_, g.length);
    return final;
  });
}

// The old stream's bits must go, or its numbers would read as already heard in the new one. The
// totals are left alone and run on across restarts.
void SequenceTracker::StartAt(uint32_t seq) {
  std::fill(bits_.begin(), bits_.end(), 0);
  base_ = highest_ = seq;
  Mark(seq);
}

// Slots are reused every 65536 numbers, so a skipped number may find the bit of an earlier one
// still set and would then look heard. A jump of a whole window or more touches every slot, so all
// are cleared at once.
void SequenceTracker::UnmarkAfter(uint32_t from, uint32_t count) {
  if (count >= Window) {
    std::fill(bits_.begin(), bits_.end(), 0);
    return;
  }
  for (uint32_t i = 1; i <= count; ++i) Unmark(from + i);
}

SequenceTracker::Verdict SequenceTracker::Add(uint32_t seq) {
  if (!started_) {
    started_ = true;
    first_ = seq;
    StartAt(seq);
    ++received_;
    return Verdict::First;
  }
  // The signed difference gives the order across the wrap: 0 after 4294967295 is 1 ahead.
  const auto ahead = static_cast<int32_t>(seq - highest_);
  if (ahead > 0) {
    const uint32_t gap = static_cast<uint32_t>(ahead) - 1;
    lost_ += gap;
    UnmarkAfter(highest_, gap);
    OpenGap(highest_ + 1, gap);
    Mark(seq);
    highest_ = seq;
    // The window holds at most 65536 numbers: with base_ 0 and a new highest_ of 70000, base_
    // moves to 4465. Gaps that fall wholly below it can then be settled.
    if (highest_ - base_ >= Window) {
      base_ = highest_ - Window + 1;
      SettleGaps(false);
    }
    ++received_;
    return gap == 0 ? Verdict::InOrder : Verdict::AfterGap;
  }
  if (ahead == 0) {
    ++duplicates_;
    return Verdict::Duplicate;
  }
  const uint32_t behind = highest_ - seq;
  const bool before = static_cast<int32_t>(seq - base_) < 0;
  // Near 0, far behind and already heard (or older than anything heard): the sender
  // started over. A number not heard yet may still be a late one filling its gap.
  const bool startedOver = seq < RestartNear && behind > ReorderReach && (before || Seen(seq));
  // A number 65536 or more behind shares its slot with a newer one, so its bit could tell nothing.
  // Within the window, 0 heard again when highest_ is 500 is a restart, but when highest_ is 5 it
  // is a duplicate.
  if (behind >= Window || startedOver) {
    ++restarts_;
    SettleGaps(true);
    StartAt(seq);
    ++received_;
    return Verdict::Restart;
  }
  if (before) {
    // Older than anything seen yet: the packets between it and the oldest one were
    // lost unless they still come.
    const uint32_t gap = base_ - seq - 1;
    // If 100 was the first number heard and 95 comes next, 96 to 99 become a gap of 4 and base_
    // moves down to 95.
    lost_ += gap;
    UnmarkAfter(seq, gap);
    OpenGap(seq + 1, gap);
    Mark(seq);
    base_ = seq;
    ++reordered_;
    ++received_;
    return Verdict::Late;
  }
  if (Seen(seq)) {
    ++duplicates_;
    return Verdict::Duplicate;
  }
  Mark(seq);
  --lost_;  // its slot was cleared when the gap was counted
  // A gap already dropped from the list is not found here, and settledGap_ then keeps its full
  // length although lost_ went down.
  FillGap(seq);
  ++reordered_;
  ++received_;
  return Verdict::Late;
}

void LevelMeter::Add(std::span<const uint8_t> pcm) {
  const size_t n = pcm.size() / proto::FrameSize;
  const uint8_t* p = pcm.data();
  for (size_t f = 0; f < n; ++f) {
    for (int ch = 0; ch < Channels; ++ch, p += 2) {
      // The low byte comes first, and the cast through 16 bits restores the sign: FF FF becomes
      // -1. The largest square, 32768 squared, still fits an int.
      const int s = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
      sumSquares_[ch] += static_cast<uint64_t>(s * s);
      const int mag = std::abs(s);
      if (mag > peak_[ch]) peak_[ch] = mag;
      // The samples -100, 5, 20 count one crossing, at 20. sign_ lasts between calls, so a
      // crossing split over two packets counts too, while the first rise from an unknown sign does
      // not.
      if (s > Hysteresis) {
        if (sign_[ch] < 0) ++crossings_[ch];
        sign_[ch] = 1;
      } else if (s < -Hysteresis) {
        sign_[ch] = -1;
      }
    }
  }
  frames_ += n;
}

std::optional<double> LevelMeter::RmsDbfs(int ch) const {
  // Zero energy is caught here because its logarithm would be minus infinity. A steady 16384 gives
  // a quarter of full-scale power, about -6.02 dB.
  if (frames_ == 0 || sumSquares_[ch] == 0) return std::nullopt;
  const double meanSquare = static_cast<double>(sumSquares_[ch]) / static_cast<double>(frames_);
  return 10.0 * std::log10(meanSquare / (32768.0 * 32768.0));
}

double LevelMeter::FrequencyHz(int ch) const {
  if (frames_ == 0) return 0;
  return static_cast<double>(crossings_[ch]) * proto::SampleRate / static_cast<double>(frames_);
}

std::optional<SequenceTracker::Verdict> Stats::Add(std::span<const uint8_t> packet) {
  const auto seq = proto::DecodeHeader(packet);
  if (!seq) {
    ++malformed_;
    return std::nullopt;
  }
  const size_t payload = packet.size() - proto::HeaderSize;
  // The first packet sets both limits, as a minimum starting from 0 would never rise.
  if (packets_ == 0) {
    payloadMin_ = payloadMax_ = payload;
  } else {
    payloadMin_ = std::min(payloadMin_, payload);
    payloadMax_ = std::max(payloadMax_, payload);
  }
  ++packets_;
  bytes_ += packet.size();
  const auto verdict = seq_.Add(*seq);
  if (IsNewAudio(verdict)) level_.Add(packet.subspan(proto::HeaderSize));
  return verdict;
}

std::optional<SequenceTracker::Verdict> Stats::Add(std::span<const uint8_t> packet,
                                                   JitterMeter::Clock::time_point arrival) {
  const auto verdict = Add(packet);
  // A duplicate must not move lastArrival_, which marks the last new sound.
  if (!verdict || *verdict == SequenceTracker::Verdict::Duplicate) return verdict;
  // A packet without sound has no length in time to compare with.
  const size_t frames = (packet.size() - proto::HeaderSize) / proto::FrameSize;
  if (*verdict == SequenceTracker::Verdict::Restart) {
    jitter_.Restart();
    lateness_.Restart();
    // This has to run before lastArrival_ and lastFrames_ are overwritten, since it needs the old
    // stream's last packet.
    NoteRestart(frames, arrival);
  }
  lastArrival_ = arrival;
  lastFrames_ = frames;
  if (frames > 0) {
    const uint32_t seq = *proto::DecodeHeader(packet);
    jitter_.Add(seq, frames, arrival);
    lateness_.Add(seq, frames, arrival);
  }
  return verdict;
}

void Stats::NoteRestart(size_t frames, JitterMeter::Clock::time_point arrival) {
  restartSilenceFrames_ = 0;
  if (!lastArrival_ || arrival <= *lastArrival_) return;
  const double passed = std::chrono::duration<double>(arrival - *lastArrival_).count();
  const double silent = passed * proto::SampleRate - static_cast<double>(lastFrames_);
  // This also covers a negative result, when the new stream began before the last packet's sound
  // had run out, which could not be cast to unsigned.
  if (silent < 1) return;
  restartSilenceFrames_ = static_cast<uint64_t>(silent);
  // In packets of the new stream's length, as the lost numbers of a gap count.
  if (frames > 0) restartGap_ = std::max<uint64_t>(restartGap_, (restartSilenceFrames_ + frames / 2) / frames);
}

uint64_t Stats::LongestGap() const { return std::max(seq_.LongestGap(), restartGap_); }

double Stats::LongestGapMs() const {
  // With 20 ms as the largest packet, a gap of 3 reads as 60 ms; where sizes vary, this is the
  // upper estimate.
  const double packetMs = static_cast<double>(payloadMax_ / proto::FrameSize) * 1000.0 / proto::SampleRate;
  return static_cast<double>(LongestGap()) * packetMs;
}

}  // namespace receiver
