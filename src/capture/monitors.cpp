#include "capture/monitors.h"

#include "platform/child.h"
#include "platform/text.h"

namespace capture {

platform::Result<std::string> DefaultMonitor(const platform::Context& ctx) {
  auto run = platform::Run(ctx, "pactl", {"get-default-sink"}, platform::Output::Stdout, platform::kCLocale);
  if (!run.status.ok()) return platform::Error::Wrap("get-default-sink", run.status.error());
  std::string sink(platform::TrimSpace(run.output));
  if (sink.empty()) return platform::Error("no default sink reported by pactl");
  return sink + ".monitor";
}

platform::Result<std::vector<std::string>> ListMonitors(const platform::Context& ctx) {
  auto run = platform::Run(ctx, "pactl", {"list", "short", "sources"}, platform::Output::Stdout,
                           platform::kCLocale);
  if (!run.status.ok()) return platform::Error::Wrap("list sources", run.status.error());
  return parseMonitorList(run.output);
}

std::vector<std::string> parseMonitorList(std::string_view output) {
  std::vector<std::string> names;
  for (std::string_view line : platform::SplitLines(output)) {
    auto fields = platform::Fields(line);
    if (fields.size() < 2) continue;
    if (fields[1].find(".monitor") != std::string_view::npos) names.emplace_back(fields[1]);
  }
  return names;
}

}  // namespace capture
