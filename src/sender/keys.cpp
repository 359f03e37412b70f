#include "sender/keys.h"

#include <poll.h>

#include <clocale>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/text/format.h"
#include "platform/process/line_reader.h"
#include "platform/core/log.h"
#include "platform/text/text.h"

namespace sender {
namespace {

// A line may hold up to 65,535 bytes before its line feed.
constexpr size_t kMaxLine = 65535;

// One step of the raise and lower keys.
constexpr double kStep = 0.1;

std::string PercentLine(double factor) { return fmt::format("volume: {}%", platform::Fixed(factor * 100, 0)); }

// line comes without its line feed and the carriage return before it.
void HandleLine(gain::Control& vol, std::string_view line) {
  if (auto logged = ApplyVolumeCommand(vol, platform::TrimSpace(line))) platform::LogLine(*logged);
}

}  // namespace

platform::Result<double> parseVol(std::string_view s) {
  const std::string text(s);  // strtod needs a terminated string
  const char* begin = text.c_str();
  char* end = nullptr;
  double v = strtod_l(begin, &end, platform::CLocale());
  // Out-of-range values come back as infinity or a tiny number; both are numbers.
  if (end == begin) return platform::Error(fmt::format("no number in {}", platform::Quote(s)));
  return v;
}

std::optional<std::string> ApplyVolumeCommand(gain::Control& vol, std::string_view line) {
  if (line == "+" || line == "=") return PercentLine(vol.Add(kStep));
  if (line == "-" || line == "_") return PercentLine(vol.Add(-kStep));
  if (line == "m" || line == "mute") {
    vol.Set(0);
    return "volume: muted";
  }
  if (line == "u" || line == "1" || line == "unity") {
    vol.Set(1.0);
    return "volume: 100%";
  }
  platform::Result<double> v = parseVol(line);
  if (!v.ok()) return std::nullopt;
  vol.Set(v.value());
  return PercentLine(vol.Get());
}

void volumeKeys(gain::Control& vol, int fd) {
  // For a caller with no context: it ends with the input alone.
  volumeKeys(platform::Context::Never(), vol, fd);
}

void volumeKeys(const platform::Context& ctx, gain::Control& vol, int fd) {
  platform::LineReader lines(kMaxLine);
  for (;;) {
    while (std::optional<platform::LineReader::Line> line = lines.Next()) {
      if (line->cut) return;  // too long: stop as at the end of input
      HandleLine(vol, line->text);
    }

    switch (platform::WaitFd(ctx, fd, POLLIN, platform::Duration(-1))) {
      case platform::WaitResult::Canceled:
      case platform::WaitResult::Error:
        return;
      default:
        break;
    }
    platform::Result<std::optional<size_t>> n = lines.Fill(fd);
    if (n.ok() && (!*n || **n > 0)) continue;
    // End of input or a read error: a last line without a line feed still counts.
    if (std::string_view rest = lines.Rest(); !rest.empty()) HandleLine(vol, rest);
    return;
  }
}

}  // namespace sender
