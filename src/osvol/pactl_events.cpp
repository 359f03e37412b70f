/*
 * Turns a line of text into an event, eating it from the left until a piece does not fit, and the
 * event into what the follower has to do.
 */
#include "osvol/pactl_events.h"

#include "platform/text/text.h"

namespace osvol {
namespace {

// Takes prefix off the front of s; false when s does not start with it.
bool Consume(std::string_view& s, std::string_view prefix) {
  // A mismatch leaves s as it was, so ParseEventLine can try the three kinds in turn on the same
  // text.
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

bool IsFacilityChar(char c) { return (c >= 'a' && c <= 'z') || c == '-'; }

}  // namespace

std::optional<ServerEvent> ParseEventLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);

  ServerEvent ev;
  if (!Consume(line, "Event '")) return std::nullopt;
  if (Consume(line, "new'")) {
    ev.kind = ServerEvent::Kind::New;
  } else if (Consume(line, "change'")) {
    ev.kind = ServerEvent::Kind::Change;
  } else if (Consume(line, "remove'")) {
    ev.kind = ServerEvent::Kind::Remove;
  } else {
    return std::nullopt;
  }
  if (!Consume(line, " on ")) return std::nullopt;

  size_t n = 0;
  while (n < line.size() && IsFacilityChar(line[n])) ++n;
  if (n == 0) return std::nullopt;
  // A view into the caller's line, not a copy: the event is valid only as long as that text.
  ev.facility = line.substr(0, n);
  line.remove_prefix(n);

  // The object's index: unsigned, or -1 as some servers print it.
  if (!Consume(line, " #")) return std::nullopt;
  // The result is ignored, as the minus is optional: "#-1" leaves "1", while "#-" leaves nothing
  // and is refused below.
  Consume(line, "-");
  if (line.empty()) return std::nullopt;
  for (char c : line) {
    if (!platform::IsDigit(c)) return std::nullopt;
  }
  return ev;
}

EventEffect EffectOf(const ServerEvent& ev) {
  if (ev.facility == "sink") {
    return ev.kind == ServerEvent::Kind::Change ? EventEffect::Reread : EventEffect::Resink;
  }
  if (ev.facility == "server" && ev.kind == ServerEvent::Kind::Change) return EventEffect::Resink;
  return EventEffect::None;
}

}  // namespace osvol
