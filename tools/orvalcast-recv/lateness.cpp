#include "lateness.h"

#include <algorithm>

#include "proto/packet.h"

namespace receiver {
namespace {

// How far the anchor may drift later, as a share of the time passed.
constexpr double MaxDrift = 0.001;

}  // namespace

void LatenessMeter::Anchor(uint32_t seq, Clock::time_point arrival) {
  anchored_ = true;
  anchorSeq_ = seq;
  anchorAt_ = driftedAt_ = arrival;
}

void LatenessMeter::Add(uint32_t seq, size_t frames, Clock::time_point arrival) {
  if (!anchored_ || frames == 0) {
    if (frames > 0) Anchor(seq, arrival);
    return;
  }
  const auto packet = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / proto::SampleRate));
  // Serial-number difference, so a wrap of the sequence number is a step of one.
  const auto steps = static_cast<int32_t>(seq - anchorSeq_);
  const Clock::time_point slot = anchorAt_ + steps * packet;
  const auto lateness = arrival - slot;
  if (lateness > LateBy * packet) {
    ++late_;
    Anchor(seq, arrival);
  } else if (lateness < Clock::duration::zero()) {
    Anchor(seq, arrival);
  } else if (lateness > Clock::duration::zero()) {
    const auto allowed = std::chrono::duration_cast<Clock::duration>((arrival - driftedAt_) * MaxDrift);
    anchorAt_ += std::min<Clock::duration>(lateness, allowed);
    driftedAt_ = arrival;
  }
}

}  // namespace receiver
