#include "jitter.h"

#include <cmath>

#include "proto/packet.h"

namespace receiver {

void JitterMeter::Add(uint32_t seq, size_t frames, Clock::time_point arrival) {
  if (havePrev_) {
    const double arrived = std::chrono::duration<double>(arrival - prevArrival_).count();
    // Serial-number difference, so a wrap of the sequence number is a step of one.
    const auto steps = static_cast<int32_t>(seq - prevSeq_);
    const double sent = static_cast<double>(steps) * static_cast<double>(frames) / proto::SampleRate;
    const double d = arrived - sent;
    jitterSec_ += (std::fabs(d) - jitterSec_) / 16.0;
    measured_ = true;
  }
  havePrev_ = true;
  prevSeq_ = seq;
  prevArrival_ = arrival;
}

std::optional<double> JitterMeter::Ms() const {
  if (!measured_) return std::nullopt;
  return jitterSec_ * 1000.0;
}

}  // namespace receiver
