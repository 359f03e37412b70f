/*
 * Builds the follower's log lines from a reason, a sink name or an error and returns them as
 * strings; nothing is logged or remembered here, so holding back repeats is left to the caller.
 */
#include "osvol/notes.h"

#include <fmt/format.h>

#include "platform/text/format.h"

namespace osvol {

std::string WatchUnavailableNote(std::string_view why, platform::Duration period) {
  return fmt::format("OS-volume change events unavailable ({}); polling every {}", why,
                     platform::FormatDuration(period));
}

std::string WatchResumedNote() { return "OS-volume change events resumed; polling stopped"; }

std::string ReadFailedNote(std::string_view sink, const platform::Error& why) {
  // An empty name is put into words, so the line does not show a bare pair of quotes.
  return fmt::format("OS-volume reading of {} failed ({}); the phone keeps the level it had",
                     sink.empty() ? std::string("the default sink") : "sink " + platform::Quote(sink), why.Message());
}

std::string FollowingSinkNote(std::string_view sink) {
  return fmt::format("OS-volume follower: following sink {} (the default output changed)", platform::Quote(sink));
}

std::string FollowStoppedNote(const platform::Error& why) {
  return fmt::format("OS-volume following stopped: {}", why.Message());
}

}  // namespace osvol
