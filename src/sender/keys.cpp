#include "sender/keys.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/format.h"
#include "platform/log.h"
#include "platform/text.h"

namespace sender {
namespace {

// A line may hold up to 65,535 bytes before its line feed.
constexpr size_t kLineBuffer = 65536;

// One step of the raise and lower keys.
constexpr double kStep = 0.1;

std::string percentLine(double factor) { return fmt::format("volume: {}%", platform::Fixed(factor * 100, 0)); }

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void handleLine(gain::Control& vol, std::string_view raw) {
  if (auto logged = applyVolumeCommand(vol, platform::TrimSpace(dropCR(raw)))) platform::LogLine(*logged);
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

std::optional<std::string> applyVolumeCommand(gain::Control& vol, std::string_view line) {
  if (line == "+" || line == "=") return percentLine(vol.Add(kStep));
  if (line == "-" || line == "_") return percentLine(vol.Add(-kStep));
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
  return percentLine(vol.Get());
}

void volumeKeys(gain::Control& vol, int fd) {
  // Nothing cancels this one: the keyboard thread ends with the process.
  volumeKeys(platform::Context::Never(), vol, fd);
}

void volumeKeys(const platform::Context& ctx, gain::Control& vol, int fd) {
  std::vector<char> buf(kLineBuffer);
  size_t start = 0;    // first byte of the current line
  size_t end = 0;      // end of the bytes read
  size_t scanned = 0;  // bytes already searched for a line feed
  for (;;) {
    while (const void* nl = std::memchr(buf.data() + scanned, '\n', end - scanned)) {
      size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
      handleLine(vol, std::string_view(buf.data() + start, pos - start));
      start = scanned = pos + 1;
    }
    scanned = end;
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      scanned -= start;
      start = 0;
    }
    // A line that fills the whole buffer is too long: stop as at the end of input.
    if (end == buf.size()) return;

    switch (platform::WaitFd(ctx, fd, POLLIN, platform::Duration(-1))) {
      case platform::WaitResult::Canceled:
      case platform::WaitResult::Error:
        return;
      default:
        break;
    }
    ssize_t n = read(fd, buf.data() + end, buf.size() - end);
    if (n > 0) {
      end += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of input or a read error: a last line without a line feed still counts.
    if (end > 0) handleLine(vol, std::string_view(buf.data(), end));
    return;
  }
}

}  // namespace sender
