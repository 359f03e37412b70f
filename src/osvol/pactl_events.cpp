#include "osvol/pactl_events.h"

namespace osvol {
namespace {

// Takes prefix off the front of s; false when s does not start with it.
bool consume(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

bool isFacilityChar(char c) { return (c >= 'a' && c <= 'z') || c == '-'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<ServerEvent> ParseEventLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);

  ServerEvent ev;
  if (!consume(line, "Event '")) return std::nullopt;
  if (consume(line, "new'")) {
    ev.kind = ServerEvent::Kind::New;
  } else if (consume(line, "change'")) {
    ev.kind = ServerEvent::Kind::Change;
  } else if (consume(line, "remove'")) {
    ev.kind = ServerEvent::Kind::Remove;
  } else {
    return std::nullopt;
  }
  if (!consume(line, " on ")) return std::nullopt;

  size_t n = 0;
  while (n < line.size() && isFacilityChar(line[n])) ++n;
  if (n == 0) return std::nullopt;
  ev.facility = line.substr(0, n);
  line.remove_prefix(n);

  // The object's index: unsigned, or -1 as some servers print it.
  if (!consume(line, " #")) return std::nullopt;
  consume(line, "-");
  if (line.empty()) return std::nullopt;
  for (char c : line) {
    if (!isDigit(c)) return std::nullopt;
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
