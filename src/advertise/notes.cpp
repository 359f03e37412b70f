/*
 * Turns a publisher's event into one log line; an ended context or an ok status yields an empty
 * string.
 */
#include "advertise/notes.h"

#include <fmt/format.h>

namespace advertise {

std::string Note(const Event& event) {
  if (event.kind == Event::Kind::Ended || event.status.ok()) return {};
  std::string line = fmt::format("mDNS: {}", event.status.error().Message());
  if (!event.lastLine.empty()) line += fmt::format(" ({})", event.lastLine);
  return line;
}

}  // namespace advertise
