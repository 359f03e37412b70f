#pragma once
// Rate limits for log lines that a loop may hit again and again (a phone that keeps
// registering, a device that keeps failing): each distinct key passes at most once
// per period.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/core/context.h"

namespace platform {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // Remembers at most maxKeys keys; past that the oldest are forgotten, so a flood of
  // distinct messages costs bounded memory (and may log again).
  explicit LogLimiter(Duration period, size_t maxKeys = 64) : period_(period), maxKeys_(maxKeys) {}

  // True when a line with this key may be logged at now; records it when so.
  bool Allow(std::string_view key, Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  Duration period_;
  size_t maxKeys_;
  std::unordered_map<std::string, Clock::time_point> last_;
};

}  // namespace platform
