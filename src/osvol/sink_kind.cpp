#include "osvol/sink_kind.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "platform/text/format.h"
#include "platform/process/pactl.h"
#include "platform/text/text.h"

namespace osvol {
namespace {

constexpr std::string_view kTool = "pactl";
// PipeWire's pulse server names itself "PulseAudio (on PipeWire 0.3.65)".
constexpr std::string_view kOnPipeWire = "(on PipeWire ";
constexpr std::string_view kHardwareVolume = "HW_VOLUME_CTRL";
constexpr std::string_view kChannelVolumes = "monitor.channel-volumes";

// A "label: value" line split at its first colon, both sides trimmed; nullopt
// without a colon. pactl runs in the C locale, so the labels are English.
struct Field {
  std::string_view label;
  std::string_view value;
};
std::optional<Field> FieldOf(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Field{platform::TrimSpace(line.substr(0, colon)), platform::TrimSpace(line.substr(colon + 1))};
}

size_t LeadingTabs(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == '\t') ++n;
  return n;
}

// A property value as pactl prints it: "text" with \" and \\ escaped; anything
// else (a binary value as hex:...) stays as it is.
std::string Unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  v = v.substr(1, v.size() - 2);
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// PipeWire reads a boolean property as true when it is "true" or "1".
bool PropertyIsTrue(const SinkFacts& sink, std::string_view key) {
  for (const auto& [k, v] : sink.properties) {
    if (k == key) return v == "true" || v == "1";
  }
  return false;
}

std::string DescribeSink(const std::string& sink) {
  return sink.empty() ? std::string("the default sink") : "sink " + platform::Quote(sink);
}

// Runs pactl with args and returns its standard output; errors read "pactl <args>: cause".
platform::Result<std::string> Ask(const platform::Context& ctx, const std::vector<std::string>& args) {
  auto answer = platform::RunPactl(ctx, args, platform::PactlReason::Unsaid);
  if (answer.ok()) return answer;
  std::string command(kTool);
  for (const auto& a : args) command += " " + a;
  return platform::Error::Wrap(command, answer.error());
}

}  // namespace

platform::Result<ServerInfo> ParseServerInfo(std::string_view answer) {
  ServerInfo info;
  bool fields = false;
  for (std::string_view line : platform::SplitLines(answer)) {
    auto f = FieldOf(line);
    if (!f) continue;
    fields = true;
    if (f->label == "Server Name") info.name = std::string(f->value);
    if (f->label == "Default Sink") info.defaultSink = std::string(f->value);
  }
  if (!fields) return platform::Error("not a server's answer", platform::ErrorKind::Invalid);
  const bool pipewire = info.name.find(kOnPipeWire) != std::string::npos;
  info.server = pipewire ? SoundServer::PipeWire : SoundServer::PulseAudio;
  return info;
}

platform::Result<SinkFacts> FindSink(std::string_view answer, std::string_view name) {
  // The answer is one block per sink: a heading at the left margin ("Sink #44"),
  // then "Label: value" lines one tab in, and the lines of a section, such as the
  // "key = value" lines of the properties, two tabs in.
  std::optional<SinkFacts> block;
  auto finished = [&]() -> std::optional<SinkFacts> {
    if (!block || block->name != name) return std::nullopt;
    return std::move(*block);
  };

  for (std::string_view line : platform::SplitLines(answer)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (platform::TrimSpace(line).empty()) continue;
    const size_t depth = LeadingTabs(line);
    if (depth == 0) {
      if (auto found = finished()) return *found;
      block.emplace();
      continue;
    }
    if (!block) continue;
    std::string_view body = line.substr(depth);
    if (depth == 1) {
      auto f = FieldOf(body);
      if (!f) continue;
      if (f->label == "Name") {
        block->name = std::string(f->value);
      } else if (f->label == "Flags") {
        block->hasFlags = true;
        for (std::string_view w : platform::Fields(f->value)) block->flags.emplace_back(w);
      }
      continue;
    }
    // A property is "key = value" with a key of one word; the lines of the
    // other sections (ports, formats) are not.
    size_t eq = body.find(" = ");
    if (eq == std::string_view::npos) continue;
    std::string_view key = body.substr(0, eq);
    if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) continue;
    block->properties.emplace_back(std::string(key), Unquote(platform::TrimSpace(body.substr(eq + 3))));
  }
  if (auto found = finished()) return *found;
  return platform::Error(fmt::format("no sink named {}", platform::Quote(name)), platform::ErrorKind::NotFound);
}

platform::Result<SinkKind> DecideSinkKind(const ServerInfo& server, const SinkFacts& sink) {
  SinkKind kind;
  kind.sink = sink.name;
  const std::string channelVolumes = fmt::format("{} = \"true\"", kChannelVolumes);
  if (server.server == SoundServer::PipeWire) {
    kind.postVolume = PropertyIsTrue(sink, kChannelVolumes);
    kind.why = fmt::format("PipeWire sink {} {}", kind.postVolume ? "with" : "without", channelVolumes);
    return kind;
  }
  if (!sink.hasFlags) {
    return platform::Error(fmt::format("sink {} has no Flags", platform::Quote(sink.name)),
                           platform::ErrorKind::Invalid);
  }
  const bool hardware = std::find(sink.flags.begin(), sink.flags.end(), kHardwareVolume) != sink.flags.end();
  kind.postVolume = !hardware;
  kind.why = fmt::format("PulseAudio sink {} {}", hardware ? "with" : "without", kHardwareVolume);
  return kind;
}

platform::Result<SinkKind> QuerySinkKind(const platform::Context& ctx, const std::string& sink) {
  auto infoAnswer = Ask(ctx, {"info"});
  if (!infoAnswer.ok()) return infoAnswer.error();
  auto info = ParseServerInfo(*infoAnswer);
  if (!info.ok()) return platform::Error::Wrap("pactl info", info.error());

  const std::string name = sink.empty() ? info->defaultSink : sink;
  if (name.empty()) return platform::Error("pactl info: no default sink", platform::ErrorKind::NotFound);

  auto sinksAnswer = Ask(ctx, {"list", "sinks"});
  if (!sinksAnswer.ok()) return sinksAnswer.error();
  auto facts = FindSink(*sinksAnswer, name);
  if (!facts.ok()) return platform::Error::Wrap("pactl list sinks", facts.error());
  auto kind = DecideSinkKind(*info, *facts);
  if (!kind.ok()) return platform::Error::Wrap("pactl list sinks", kind.error());
  return kind;
}

std::string PostVolumeLine(const SinkKind& kind) {
  return fmt::format("OS volume: {} applies its volume before its monitor ({}); the phone follows it without an "
                     "extra factor",
                     DescribeSink(kind.sink), kind.why);
}

std::string UnreadableSinkKindLine(const std::string& sink, const platform::Error& err) {
  return fmt::format("OS volume: cannot tell whether {} applies its volume before its monitor ({}); following "
                     "the slider as usual",
                     DescribeSink(sink), err.Message());
}

}  // namespace osvol
