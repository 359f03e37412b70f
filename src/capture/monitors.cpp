#include "capture/monitors.h"

#include "platform/child.h"
#include "platform/text.h"

namespace capture {
namespace {

// pactl run to its end; a failure ends with pactl's own last word on standard error
// ("exit status 1: Connection failure: Connection refused").
platform::Finished RunPactl(const platform::Context& ctx, const std::vector<std::string>& args) {
  auto run = platform::Run(ctx, "pactl", args, platform::Output::Separate, platform::kCLocale);
  if (!run.status.ok() && !run.errorLine.empty()) {
    run.status = platform::Error(run.status.error().Message() + ": " + run.errorLine, run.status.error().Kind());
  }
  return run;
}

}  // namespace

platform::Result<std::string> DefaultMonitor(const platform::Context& ctx) {
  auto run = RunPactl(ctx, {"get-default-sink"});
  if (!run.status.ok()) return platform::Error::Wrap("get-default-sink", run.status.error());
  std::string sink(platform::TrimSpace(run.output));
  if (sink.empty()) return platform::Error("no default sink reported by pactl");
  return sink + ".monitor";
}

platform::Result<std::vector<std::string>> ListMonitors(const platform::Context& ctx) {
  auto run = RunPactl(ctx, {"list", "short", "sources"});
  if (!run.status.ok()) return platform::Error::Wrap("list sources", run.status.error());
  return ParseMonitorList(run.output);
}

platform::Result<std::vector<std::string>> ListSources(const platform::Context& ctx) {
  auto run = RunPactl(ctx, {"list", "short", "sources"});
  if (!run.status.ok()) return platform::Error::Wrap("list sources", run.status.error());
  return ParseSourceList(run.output);
}

platform::Result<std::vector<std::string>> ListSinks(const platform::Context& ctx) {
  auto run = RunPactl(ctx, {"list", "short", "sinks"});
  if (!run.status.ok()) return platform::Error::Wrap("list sinks", run.status.error());
  return ParseSourceList(run.output);
}

std::vector<std::string> ParseSourceList(std::string_view output) {
  std::vector<std::string> names;
  for (std::string_view line : platform::SplitLines(output)) {
    auto fields = platform::Fields(line);
    if (fields.size() >= 2) names.emplace_back(fields[1]);
  }
  return names;
}

std::vector<std::string> ParseMonitorList(std::string_view output) {
  std::vector<std::string> names;
  for (std::string_view line : platform::SplitLines(output)) {
    auto fields = platform::Fields(line);
    if (fields.size() < 2) continue;
    if (fields[1].find(".monitor") != std::string_view::npos) names.emplace_back(fields[1]);
  }
  return names;
}

}  // namespace capture
