#pragma once
// What a receiver learns from the packets it gets: sequence accounting (losses,
// reorders, duplicates, restarts, all modulo 2^32) and the audio level of the
// payloads. Everything is sized once at construction; adding a packet allocates nothing.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "jitter.h"
#include "lateness.h"
#include "proto/packet.h"

namespace receiver {

// Sequence numbers seen so far, judged in serial-number order so that 4294967295
// followed by 0 is in order.
class SequenceTracker {
 public:
  enum class Verdict {
    First,      // the first packet
    InOrder,    // the next one after the highest so far
    AfterGap,   // ahead of the highest so far; the ones skipped count as lost
    Late,       // behind the highest, not seen before: fills a gap (reordered)
    Duplicate,  // seen before
    Restart,    // too far behind to be late: a new stream, counting starts over
  };

  // How far behind the highest number a packet still counts as late rather than a
  // restart: 65536 packets, over 20 minutes of 20 ms packets.
  static constexpr uint32_t Window = 1u << 16;
  // A sender that starts again counts from 0. A number this close to 0 that lies
  // more than ReorderReach behind the highest and was heard already (or is older
  // than anything heard) is its new stream: a network repeats a packet at once,
  // not after eight more. A number not heard yet is a late one filling its gap.
  static constexpr uint32_t RestartNear = 1024;
  static constexpr uint32_t ReorderReach = 8;

  SequenceTracker();
  Verdict Add(uint32_t seq);

  bool Started() const { return started_; }
  uint32_t First() const { return first_; }
  uint32_t Highest() const { return highest_; }
  uint64_t Lost() const { return lost_; }
  uint64_t Reordered() const { return reordered_; }
  uint64_t Duplicates() const { return duplicates_; }
  uint64_t Restarts() const { return restarts_; }
  // Packets that carried sound not heard before (the first copy of each number).
  uint64_t Received() const { return received_; }
  // Lost packets as a share of those that should have come, in percent; 0 before any.
  double LossPercent() const;
  // The most numbers missing in a row; a late packet that arrives splits its gap.
  uint64_t LongestGap() const;

 private:
  // A run of missing numbers that late packets may still fill.
  struct Gap {
    uint32_t start;
    uint32_t length;
  };
  // At most this many gaps are followed; past it the oldest is taken as final.
  static constexpr size_t MaxOpenGaps = 64;

  void OpenGap(uint32_t start, uint32_t length);
  void FillGap(uint32_t seq);
  // Takes as final the gaps that no late packet can reach any more (all, with all).
  void SettleGaps(bool all);
  void StartAt(uint32_t seq);
  bool Seen(uint32_t seq) const { return (bits_[(seq % Window) / 64] >> (seq % 64)) & 1u; }
  void Mark(uint32_t seq) { bits_[(seq % Window) / 64] |= uint64_t{1} << (seq % 64); }
  void Unmark(uint32_t seq) { bits_[(seq % Window) / 64] &= ~(uint64_t{1} << (seq % 64)); }
  // Marks the count numbers after from as not received.
  void UnmarkAfter(uint32_t from, uint32_t count);

  std::vector<uint64_t> bits_;  // one bit per number in the window, ring-indexed
  bool started_ = false;
  uint32_t first_ = 0;
  uint32_t base_ = 0;  // oldest number the window still describes
  uint32_t highest_ = 0;
  uint64_t lost_ = 0;
  uint64_t reordered_ = 0;
  uint64_t duplicates_ = 0;
  uint64_t restarts_ = 0;
  uint64_t received_ = 0;
  std::vector<Gap> gaps_;  // capacity reserved once, never grown
  uint64_t settledGap_ = 0;
};

// Level of interleaved s16le PCM, per channel: RMS, peak and a dominant-frequency
// estimate from the rate of upward zero crossings.
class LevelMeter {
 public:
  static constexpr int Channels = proto::Channels;

  // Whole frames only; a trailing partial frame is ignored.
  void Add(std::span<const uint8_t> pcm);

  uint64_t Frames() const { return frames_; }
  // RMS relative to full scale (32768), in dB; empty when there is no sound at all.
  std::optional<double> RmsDbfs(int ch) const;
  int Peak(int ch) const { return peak_[ch]; }
  // Upward zero crossings per second of audio; 0 without audio.
  double FrequencyHz(int ch) const;

 private:
  // A crossing counts once the signal has left a small band around zero, so the
  // last bit of dither on silence does not read as a high tone.
  static constexpr int Hysteresis = 16;

  uint64_t frames_ = 0;
  std::array<uint64_t, Channels> sumSquares_{};
  std::array<int, Channels> peak_{};
  std::array<uint64_t, Channels> crossings_{};
  std::array<int8_t, Channels> sign_{};  // -1 below the band, +1 above, 0 not yet known
};

// Everything known about a run of packets.
class Stats {
 public:
  // The outcome of one packet: the sequence verdict, or empty when it was malformed
  // (shorter than a header or without the magic).
  std::optional<SequenceTracker::Verdict> Add(std::span<const uint8_t> packet);
  // The same for a packet that arrived at a known time, which also feeds the jitter.
  std::optional<SequenceTracker::Verdict> Add(std::span<const uint8_t> packet, JitterMeter::Clock::time_point arrival);

  // Packets with a valid header, duplicates included.
  uint64_t Packets() const { return packets_; }
  // Their bytes, headers included (no TCP length prefixes).
  uint64_t Bytes() const { return bytes_; }
  uint64_t Malformed() const { return malformed_; }
  size_t PayloadMin() const { return payloadMin_; }
  size_t PayloadMax() const { return payloadMax_; }
  const SequenceTracker& Sequence() const { return seq_; }
  const LevelMeter& Level() const { return level_; }
  const JitterMeter& Jitter() const { return jitter_; }
  // Packets that arrived too late to be played (only those given an arrival time).
  uint64_t Late() const { return lateness_.Late(); }
  // The most packets missing in a row: lost numbers, or the silence between the last
  // packet of one stream and the first of the next when the sender started over.
  uint64_t LongestGap() const;
  // The longest gap as sound: its packets times the largest packet's length.
  double LongestGapMs() const;
  // Frames of silence between the previous stream's last packet and the latest
  // restart: the time between their arrivals less the last packet's own sound. 0
  // before a restart, or without arrival times.
  uint64_t RestartSilenceFrames() const { return restartSilenceFrames_; }

 private:
  SequenceTracker seq_;
  LevelMeter level_;
  JitterMeter jitter_;
  LatenessMeter lateness_;
  uint64_t packets_ = 0;
  uint64_t bytes_ = 0;
  uint64_t malformed_ = 0;
  size_t payloadMin_ = 0;
  size_t payloadMax_ = 0;
  std::optional<JitterMeter::Clock::time_point> lastArrival_;  // of the last packet with new sound
  size_t lastFrames_ = 0;                                      // and its frames
  uint64_t restartSilenceFrames_ = 0;
  uint64_t restartGap_ = 0;  // the longest restart silence, in packets

  void NoteRestart(size_t frames, JitterMeter::Clock::time_point arrival);
};

// Whether a packet with this verdict carries sound that was not heard before.
inline bool IsNewAudio(SequenceTracker::Verdict v) { return v != SequenceTracker::Verdict::Duplicate; }

}  // namespace receiver
