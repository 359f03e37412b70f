#pragma once
// Why a serve-mode stream ended, said without flooding the log: a phone that keeps
// registering while the capture keeps failing must learn the cause, and how often.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/log_limit.h"

namespace sender {

// Counts the streams that ended because the capture failed and words the line for
// them: at most one per period, carrying how many ended so since the last line.
class CaptureFailures {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration Period = std::chrono::seconds(10);

  // The line to log for one more such end at now, or nothing while the period since
  // the last line runs. why: the stream's error message.
  std::optional<std::string> Ended(std::string_view path, std::string_view why, Clock::time_point now);

 private:
  std::mutex mu_;
  std::optional<Clock::time_point> lastLine_;
  int64_t since_ = 0;  // ends counted since the last line, not yet said
};

// Logs "<path>: stream error: <message>" for a stream that ended with an error other
// than cancellation; nothing for a clean end. An error caused by one of kind
// PortClosed is said as "<path>: <that cause's message>" instead. path is the loop's prefix, "WiFi" or
// "USB". A phone that is gone is said every time; a failed capture as CaptureFailures
// allows; other errors at most once a minute for each distinct message. Each loop
// owns its report, and with it the memory of what it said.
class StreamErrorReport {
 public:
  explicit StreamErrorReport(std::string_view path) : path_(path) {}
  // phone, when several stream at once: named in the line ("stream error for
  // 10.0.0.2:5000: …"), but for a failed capture, which all of them share.
  void Ended(const platform::Status& ended, std::string_view phone = {});

 private:
  std::string path_;
  CaptureFailures captures_;
  platform::LogLimiter others_{std::chrono::minutes(1)};
};

}  // namespace sender
