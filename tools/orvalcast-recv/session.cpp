#include "session.h"

#include <algorithm>

#include "platform/core/log.h"

namespace receiver {
namespace {
Session::Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Session::Clock::duration>(std::chrono::duration<double>(s));
}

constexpr auto LiveEvery = std::chrono::seconds(1);
// The WAV file holds at most the time that passed since the start, 2 % more (a
// sound card's clock may run a little fast against ours) and one second more: the
// first packet's sound arrives at once, and a sender's burst after a stall only
// catches up with the time it lost.
constexpr uint64_t WavAhead = proto::SampleRate;
constexpr uint64_t WavDriftShare = 50;
// A player that stopped reading is ending; it gets this long to say how.
constexpr auto PlayerGone = std::chrono::seconds(1);
}  // namespace

std::string_view Name(EndReason r) {
  switch (r) {
    case EndReason::Signal: return "signal";
    case EndReason::Duration: return "duration";
    case EndReason::Idle: return "idle";
    case EndReason::Packets: return "packets";
    case EndReason::Closed: return "closed";
  }
  return "?";
}

Session::Session(const platform::Context& ctx, const Options& opt, WavWriter* wav, Clock::time_point start)
    : ctx_(ctx), wav_(wav), start_(start), maxPackets_(opt.packets), nextLive_(start + LiveEvery) {
  if (opt.durationSec > 0) deadline_ = start + Seconds(opt.durationSec);
  if (opt.idleSec > 0) idle_ = Seconds(opt.idleSec);
}

void Session::Take(std::span<const uint8_t> packet, Clock::time_point now) {
  const uint64_t lostBefore = stats_.Sequence().Lost();
  const uint32_t highestBefore = stats_.Sequence().Highest();
  const auto verdict = stats_.Add(packet, now);
  if (!verdict) return;
  lastPacket_ = now;
  if (*verdict == SequenceTracker::Verdict::Restart) {
    // Forged packets can restart the count many times a second: one line per 10 s.
    if (!restartLines_.Allow("restart", now)) {
      ++restartsUnsaid_;
    } else if (restartsUnsaid_ == 0) {
      Log("sequence went back from {} to {}: the sender started a new stream", highestBefore,
          stats_.Sequence().Highest());
    } else {
      Log("sequence went back from {} to {}: the sender started a new stream ({} more restarts since the last such "
          "line)",
          highestBefore, stats_.Sequence().Highest(), restartsUnsaid_);
      restartsUnsaid_ = 0;
    }
  }
  if (!IsNewAudio(*verdict)) return;
  const auto pcm = packet.subspan(proto::HeaderSize);
  if (live_) lastSecond_.Add(pcm);
  WriteWav(*verdict, lostBefore, pcm, now);
  lastSound_ = now;
  if (player_ && !player_->Ended()) {
    const uint64_t droppedBefore = player_->DroppedBytes();
    if (auto st = player_->Write(pcm); !st.ok()) {
      StopPlaying();
    } else if (player_->DroppedBytes() > droppedBefore && !playDropping_) {
      Log("play: pacat is not keeping up; dropping sound");
      playDropping_ = true;
    }
  }
}

void Session::WriteWav(SequenceTracker::Verdict verdict, uint64_t lostBefore, std::span<const uint8_t> pcm,
                       Clock::time_point now) {
  if (!wav_ || wavFailed_) return;
  using V = SequenceTracker::Verdict;
  // A late packet's place is behind the end of the file: its time went in as
  // silence when its gap was seen, or lies before the file's start.
  if (verdict == V::Late) return;
  uint64_t silence = 0;
  if (verdict == V::AfterGap && lastSound_) {
    // The lost packets' time, as long as this packet's.
    const uint64_t frames = pcm.size() / proto::FrameSize;
    silence = (stats_.Sequence().Lost() - lostBefore) * frames;
  } else if (verdict == V::Restart) {
    silence = stats_.RestartSilenceFrames();  // while the sender started over
  }
  // All the silence of the run fits in the time that really passed, and the whole
  // file in about that time too, so numbers far ahead or packets faster than real
  // time, forged or not, cannot fill the disk.
  const auto passed = static_cast<uint64_t>(std::chrono::duration<double>(now - start_).count() * proto::SampleRate);
  const uint64_t limit = passed + passed / WavDriftShare + WavAhead;
  uint64_t room = limit > framesWritten_ ? limit - framesWritten_ : 0;
  silence = std::min({silence, room, passed > silenceWritten_ ? passed - silenceWritten_ : 0});
  room -= silence;
  const uint64_t frames = pcm.size() / proto::FrameSize;
  platform::Status st;
  if (silence > 0) {
    st = wav_->WriteSilence(silence);
    silenceWritten_ += silence;
    framesWritten_ += silence;
  }
  if (frames > room) {
    if (!wavDropping_) Log("wav: sound arrives faster than real time; dropping what does not fit the time passed");
    wavDropping_ = true;
  } else if (st.ok()) {
    st = wav_->Write(pcm);
    framesWritten_ += frames;
  }
  if (!st.ok()) {
    Log("wav: {} (no more sound is written)", st.error().Message());
    wavFailed_ = true;
  }
}

std::optional<double> Session::LastPacketSeconds() const {
  if (!lastPacket_) return std::nullopt;
  return std::chrono::duration<double>(*lastPacket_ - start_).count();
}

void Session::StopPlaying() {
  auto how = player_->Finish(ctx_, PlayerGone);
  Log("play: pacat ended ({}); receiving without sound", how.ok() ? std::string("exit status 0") : how.error().Message());
}

std::optional<EndReason> Session::Reached(Clock::time_point now) const {
  if (maxPackets_ > 0 && stats_.Packets() >= maxPackets_) return EndReason::Packets;
  if (deadline_ && now >= *deadline_) return EndReason::Duration;
  if (idle_ && lastPacket_ && now - *lastPacket_ >= *idle_) return EndReason::Idle;
  return std::nullopt;
}

platform::Duration Session::Wait(Clock::time_point now) const {
  std::optional<Clock::time_point> until = deadline_;
  if (idle_ && lastPacket_) {
    const auto idleEnd = *lastPacket_ + *idle_;
    until = until ? std::min(*until, idleEnd) : idleEnd;
  }
  if (live_ || player_) until = until ? std::min(*until, nextLive_) : nextLive_;
  if (!until) return platform::Duration(-1);
  return std::max(platform::Duration(0), std::chrono::duration_cast<platform::Duration>(*until - now));
}

void Session::Tick(Clock::time_point now) {
  if (now < nextLive_) return;
  // A player that failed while nothing was written is noticed here, within a second.
  if (player_ && !player_->Ended() && player_->Exited(ctx_)) StopPlaying();
  if (!live_) {
    nextLive_ = now + LiveEvery;
    return;
  }
  std::optional<std::chrono::nanoseconds> since;
  if (lastPacket_) since = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *lastPacket_);
  live_->Show(LiveLine::Format(stats_, lastSecond_, since));
  lastSecond_ = LevelMeter();
  // After a long stall the next line is a second from now, not a burst to catch up.
  nextLive_ += LiveEvery;
  if (nextLive_ <= now) nextLive_ = now + LiveEvery;
}

}  // namespace receiver
