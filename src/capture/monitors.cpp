/*
 * Asks the sound server, through pactl, which sources and sinks exist. Each query runs one pactl
 * command and returns its failure wrapped with the name of the step; the list queries pass the
 * output to a pure text parser, which can be exercised without a sound server.
 */
#include "capture/monitors.h"

#include "platform/process/pactl.h"
#include "platform/text/text.h"

namespace capture {
platform::Result<std::string> DefaultMonitor(const platform::Context& ctx) {
  auto answer = platform::RunPactl(ctx, {"get-default-sink"});
  if (!answer.ok()) return platform::Error::Wrap("get-default-sink", answer.error());
  std::string sink(platform::TrimSpace(*answer));
  // Without this, an empty answer would become the bogus source name ".monitor".
  if (sink.empty()) return platform::Error("no default sink reported by pactl");
  return sink + ".monitor";
}

platform::Result<std::vector<std::string>> ListMonitors(const platform::Context& ctx) {
  auto answer = platform::RunPactl(ctx, {"list", "short", "sources"});
  if (!answer.ok()) return platform::Error::Wrap("list sources", answer.error());
  return ParseMonitorList(*answer);
}

platform::Result<std::vector<std::string>> ListSources(const platform::Context& ctx) {
  auto answer = platform::RunPactl(ctx, {"list", "short", "sources"});
  if (!answer.ok()) return platform::Error::Wrap("list sources", answer.error());
  return ParseSourceList(*answer);
}

platform::Result<std::vector<std::string>> ListSinks(const platform::Context& ctx) {
  auto answer = platform::RunPactl(ctx, {"list", "short", "sinks"});
  if (!answer.ok()) return platform::Error::Wrap("list sinks", answer.error());
  // The source parser serves sinks too, since both short listings carry the name in the second
  // field.
  return ParseSourceList(*answer);
}

std::vector<std::string> ParseSourceList(std::string_view output) {
  std::vector<std::string> names;
  for (std::string_view line : platform::SplitLines(output)) {
    auto fields = platform::Fields(line);
    // Lines with fewer than two fields, blank ones included, are skipped rather than treated as
    // errors.
    if (fields.size() >= 2) names.emplace_back(fields[1]);
  }
  return names;
}

std::vector<std::string> ParseMonitorList(std::string_view output) {
  std::vector<std::string> names;
  for (std::string_view line : platform::SplitLines(output)) {
    auto fields = platform::Fields(line);
    if (fields.size() < 2) continue;
    // Matches anywhere in the name, not just at its end.
    if (fields[1].find(".monitor") != std::string_view::npos) names.emplace_back(fields[1]);
  }
  return names;
}

}  // namespace capture
