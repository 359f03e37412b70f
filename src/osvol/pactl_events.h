#pragma once
// The lines of `pactl subscribe`, one per change on the sound server:
//   Event 'change' on sink #0
//   Event 'new' on client #12
//   Event 'change' on server #4294967295   (PipeWire prints #-1)
// and what each means to a follower of one sink's volume and mute.

#include <optional>
#include <string_view>

namespace osvol {

struct ServerEvent {
  enum class Kind { New, Change, Remove };
  Kind kind = Kind::Change;
  std::string_view facility;  // "sink", "source", "client", "server", "sink-input", ...
};

// Reads one line (without its line feed; a trailing carriage return or blank is
// ignored). nullopt for anything else: the tool's own messages, a cut line.
std::optional<ServerEvent> ParseEventLine(std::string_view line);

// What an event asks of the follower.
enum class EventEffect {
  None,    // cannot change the followed sink's volume or mute
  Reread,  // a sink changed: its volume or mute may differ now
  Resink,  // a sink came or went, or the server's default changed: the followed sink
           // may be another one now, so read it again and ask what kind it is
};

// Client events never count: every pactl run, the follower's own readings included,
// adds and removes a client, so counting them would feed the watch with itself.
EventEffect EffectOf(const ServerEvent& ev);

}  // namespace osvol
