#include "session.h"

#include <algorithm>

#include "platform/log.h"

namespace receiver {
namespace {
Session::Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Session::Clock::duration>(std::chrono::duration<double>(s));
}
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
    : ctx_(ctx), wav_(wav), maxPackets_(opt.packets) {
  if (opt.durationSec > 0) deadline_ = start + Seconds(opt.durationSec);
  if (opt.idleSec > 0) idle_ = Seconds(opt.idleSec);
}

void Session::Take(std::span<const uint8_t> packet, Clock::time_point now) {
  const auto verdict = stats_.Add(packet);
  if (!verdict) return;
  lastPacket_ = now;
  if (wav_ && !wavFailed_ && IsNewAudio(*verdict)) {
    if (auto st = wav_->Write(packet.subspan(proto::HeaderSize)); !st.ok()) {
      platform::Log("wav: {} (no more sound is written)", st.error().message());
      wavFailed_ = true;
    }
  }
}

std::optional<EndReason> Session::Reached(Clock::time_point now) const {
  if (maxPackets_ > 0 && stats_.packets() >= maxPackets_) return EndReason::Packets;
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
  if (!until) return platform::Duration(-1);
  return std::max(platform::Duration(0), std::chrono::duration_cast<platform::Duration>(*until - now));
}

}  // namespace receiver
