// Feeds arbitrary text to the readers of `pactl info` and `pactl list sinks` and to
// the decision on top of them. The first byte picks the sink name to look for from
// a few that real answers hold; the rest is the answer. Checks the properties that
// must hold for any input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "osvol/sink_kind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::string_view kNames[] = {"", "orval_sink", "post_sink", "pre_sink", "a b", "Sink #0"};
  const std::string_view name = kNames[data[0] % std::size(kNames)];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  auto info = osvol::ParseServerInfo(in);
  if (info.ok()) {
    // Only PipeWire's own naming makes a PipeWire server, and a name read in
    // English that says so always does.
    const bool pipewire = info->server == osvol::SoundServer::PipeWire;
    if (pipewire && in.find("(on PipeWire ") == std::string_view::npos) std::abort();
    if (!pipewire && info->name.find("(on PipeWire ") != std::string::npos) std::abort();
    if (in.find(':') == std::string_view::npos) std::abort();
  }

  auto sink = osvol::FindSink(in, name);
  if (!sink.ok()) return 0;
  // The sink found is the one asked for, and each of its flags is one word.
  if (sink->name != name) std::abort();
  for (const auto& f : sink->flags) {
    if (f.empty() || f.find_first_of(" \t\n") != std::string::npos) std::abort();
  }

  for (auto server : {osvol::SoundServer::PulseAudio, osvol::SoundServer::PipeWire}) {
    auto kind = osvol::DecideSinkKind(osvol::ServerInfo{server, "x", ""}, *sink);
    // PipeWire always decides; PulseAudio only with a Flags line.
    if (!kind.ok() && (server == osvol::SoundServer::PipeWire || sink->hasFlags)) std::abort();
    if (kind.ok() && (kind->why.empty() || kind->sink != sink->name)) std::abort();
    if (kind.ok() && kind->postVolume) (void)osvol::PostVolumeLine(*kind);
  }
  return 0;
}
