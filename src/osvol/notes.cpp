#include "osvol/notes.h"

#include <fmt/format.h>

#include "platform/format.h"

namespace osvol {

std::string WatchUnavailableNote(std::string_view why, platform::Duration period) {
  return fmt::format("OS-volume change events unavailable ({}); polling every {}", why,
                     platform::FormatDuration(period));
}

std::string WatchResumedNote() { return "OS-volume change events resumed; polling stopped"; }

std::string FollowStoppedNote(const platform::Error& why) {
  return fmt::format("OS-volume following stopped: {}", why.Message());
}

}  // namespace osvol
