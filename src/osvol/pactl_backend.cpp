#include "osvol/pactl_backend.h"

#include <charconv>
#include <cstdint>

#include "osvol/pactl_watch.h"
#include "platform/process/child.h"
#include "platform/process/pactl.h"
#include "platform/text/text.h"

namespace osvol {
namespace {

constexpr std::string_view kTool = "pactl";

}  // namespace

std::string target(const std::string& device) { return device.empty() ? "@DEFAULT_SINK@" : device; }

bool MuteAnswerSaysYes(std::string_view answer) {
  // Only ASCII letters fold to y, e and s, so an ASCII fold is enough.
  for (size_t i = 0; i + 3 <= answer.size(); ++i) {
    if (platform::LowerAscii(answer[i]) == 'y' && platform::LowerAscii(answer[i + 1]) == 'e' && platform::LowerAscii(answer[i + 2]) == 's') {
      return true;
    }
  }
  return false;
}

std::optional<double> AveragePercent(std::string_view answer) {
  double sum = 0;
  int64_t count = 0;
  size_t i = 0;
  while (i < answer.size()) {
    if (!platform::IsDigit(answer[i])) {
      ++i;
      continue;
    }
    // A whole run of digits; it is a group only when a percent sign follows it.
    size_t start = i;
    while (i < answer.size() && platform::IsDigit(answer[i])) ++i;
    if (i == answer.size() || answer[i] != '%') continue;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(answer.data() + start, answer.data() + i, value);
    (void)end;
    if (ec == std::errc()) {
      sum += static_cast<double>(value);
      ++count;
    }
    ++i;  // past the percent sign
  }
  if (count == 0) return std::nullopt;
  return sum / static_cast<double>(count);
}

bool pactlBackend::available(const platform::Context& ctx) {
  if (!platform::LookPath(kTool).ok()) return false;
  return platform::RunPactl(ctx, {"get-default-sink"}, platform::PactlReason::Unsaid).ok();
}

platform::Result<Reading> pactlBackend::read(const platform::Context& ctx, const std::string& device) {
  const std::string sel = target(device);
  // A failed mute query counts as not muted: the volume is still asked for.
  auto mute = platform::RunPactl(ctx, {"get-sink-mute", sel}, platform::PactlReason::Unsaid);
  if (mute.ok() && MuteAnswerSaysYes(*mute)) return Reading{0, true};

  auto volume = platform::RunPactl(ctx, {"get-sink-volume", sel});
  if (!volume.ok()) return platform::Error::Wrap("get-sink-volume " + sel, volume.error());
  std::optional<double> percent = AveragePercent(*volume);
  if (!percent) return platform::Error("get-sink-volume " + sel + ": no percent in its answer", platform::ErrorKind::Invalid);
  return Reading{*percent, false};
}

platform::Result<SinkKind> pactlBackend::SinkKindOf(const platform::Context& ctx, const std::string& device) {
  return QuerySinkKind(ctx, device);
}

platform::Result<std::unique_ptr<ChangeWatch>> pactlBackend::Watch(const platform::Context& ctx) {
  return PactlWatch::Start(ctx);
}

}  // namespace osvol
