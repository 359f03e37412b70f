#include "sender/stream_report.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/core/log.h"
#include "platform/core/log_limit.h"

namespace sender {

std::optional<std::string> CaptureFailures::Ended(std::string_view path, std::string_view why,
                                                  Clock::time_point now) {
  std::lock_guard lock(mu_);
  ++since_;
  if (lastLine_ && now - *lastLine_ < Period) return std::nullopt;
  std::string line = fmt::format("{}: stream error: {}", path, why);
  if (since_ > 1) line += fmt::format(" ({} streams ended this way since the last such line)", since_);
  lastLine_ = now;
  since_ = 0;
  return line;
}

void StreamErrorReport::Ended(const platform::Status& ended, std::string_view phone) {
  if (ended.ok() || ended.error().IsCanceled()) return;
  const platform::Error& err = ended.error();
  // A phone that is still there while its app refused is told apart from one that is gone.
  const platform::Error* closed = &err;
  while (closed && !closed->Is(platform::ErrorKind::PortClosed)) closed = closed->Cause();
  // The app's closed port names the phone already.
  const std::string line = closed           ? fmt::format("{}: {}", path_, closed->Message())
                           : phone.empty() ? fmt::format("{}: stream error: {}", path_, err.Message())
                                           : fmt::format("{}: stream error for {}: {}", path_, phone, err.Message());
  if (err.Is(platform::ErrorKind::PeerGone)) {
    // Each one follows a registration of its own, so these cannot flood.
    platform::LogLine(line);
    return;
  }
  if (err.Is(platform::ErrorKind::Capture)) {
    if (auto said = captures_.Ended(path_, err.Message(), CaptureFailures::Clock::now())) platform::LogLine(*said);
    return;
  }
  if (others_.Allow(line)) platform::LogLine(line);
}

}  // namespace sender
