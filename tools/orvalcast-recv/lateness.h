#pragma once
// Packets that came too late to be played: a phone plays packet n one packet time
// after packet n-1, so a packet that arrives more than LateBy packet times after
// its slot missed it. Slots are laid out from an anchor packet; the anchor moves
// to any packet that comes early (the path got faster), to a late one (a player
// starts over from there after running dry), and drifts later by at most 0.1 %
// of the time passed, so that a sender whose clock runs a little slow is not late
// for ever.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace receiver {

class LatenessMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int LateBy = 2;  // packet times

  // One packet with new sound, in arrival order.
  void Add(uint32_t seq, size_t frames, Clock::time_point arrival);
  // A new stream began: the next packet anchors the slots afresh.
  void Restart() { anchored_ = false; }

  uint64_t Late() const { return late_; }

 private:
  void Anchor(uint32_t seq, Clock::time_point arrival);

  bool anchored_ = false;
  uint32_t anchorSeq_ = 0;
  Clock::time_point anchorAt_;
  Clock::time_point driftedAt_;  // when the anchor last drifted
  uint64_t late_ = 0;
};

}  // namespace receiver
