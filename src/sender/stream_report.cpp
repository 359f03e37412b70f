#include "sender/stream_report.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/log_limit.h"

namespace sender {

void reportStreamError(std::string_view path, const platform::Status& ended) {
  if (ended.ok() || ended.error().canceled()) return;
  static platform::LogLimiter limiter(std::chrono::minutes(1));
  const std::string line = fmt::format("{}: stream error: {}", path, ended.error().message());
  if (limiter.Allow(line)) platform::LogLine(line);
}

}  // namespace sender
