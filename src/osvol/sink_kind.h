#pragma once
// Whether a sink's monitor already carries the sink's own volume and mute.
//
// Some sinks apply their volume in software before the monitor the sender captures:
// on PulseAudio every sink without hardware volume (null sinks, HDMI, many USB
// cards), on PipeWire a sink with `monitor.channel-volumes = "true"`. Following the
// slider on such a sink would scale the sound a second time. The server is asked
// through `pactl info` (which server, and the default sink) and `pactl list sinks`
// (the sink's Flags and Properties), in the C locale, so the labels are English;
// the answers are read by the pure functions below, so they can be tested and
// fuzzed on real answers.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace osvol {

struct SinkKind {
  bool postVolume = false;  // the monitor already carries the sink's volume and mute
  std::string why;          // the rule that decided, e.g. "PulseAudio sink without HW_VOLUME_CTRL"
  std::string sink;         // the sink's name (the default sink's, when none was named)
};

enum class SoundServer { PulseAudio, PipeWire };

// What `pactl info` says.
struct ServerInfo {
  SoundServer server = SoundServer::PulseAudio;
  std::string name;         // "Server Name:", e.g. "PulseAudio (on PipeWire 0.3.65)"
  std::string defaultSink;  // "Default Sink:"
};

// One sink of `pactl list sinks`.
struct SinkFacts {
  std::string name;
  std::vector<std::string> flags;                              // the words of "Flags:"
  std::vector<std::pair<std::string, std::string>> properties;  // key, unquoted value
  bool hasFlags = false;                                       // a "Flags:" line was seen
};

// Reads a `pactl info` answer. A server named "... (on PipeWire ...)" is PipeWire;
// any other follows PulseAudio's rules. Error (Invalid) for an answer without a
// single "label: value" line.
platform::Result<ServerInfo> ParseServerInfo(std::string_view answer);

// Finds the sink called name in a `pactl list sinks` answer. Error (NotFound) when
// no sink has that name (an answer in another language has none).
platform::Result<SinkFacts> FindSink(std::string_view answer, std::string_view name);

// The decision: on PipeWire, post-volume exactly when the sink's
// monitor.channel-volumes is true; on PulseAudio, when its Flags lack
// HW_VOLUME_CTRL. Error (Invalid) for a PulseAudio sink without a Flags line.
platform::Result<SinkKind> DecideSinkKind(const ServerInfo& server, const SinkFacts& sink);

// Asks the server about sink (empty: the default sink) through `pactl info` and
// `pactl list sinks`. Errors name the command that failed or could not be read.
platform::Result<SinkKind> QuerySinkKind(const platform::Context& ctx, const std::string& sink);

// The one line for a sink whose monitor carries its volume:
// OS volume: sink "S" applies its volume before its monitor (<why>); the phone
// follows it without an extra factor
std::string PostVolumeLine(const SinkKind& kind);

// The one line for an answer that could not be read, sink as followed (empty: the
// default sink): the slider is then followed as usual.
std::string UnreadableSinkKindLine(const std::string& sink, const platform::Error& err);

}  // namespace osvol
