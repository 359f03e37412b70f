#pragma once
// What the follower tells the user, worded here. The follower never logs: its
// thread hands each line, as it arises, to the Notes its owner gave it, and the
// owner logs it. The lines about the kind of sink are worded beside the finding,
// in sink_kind.h.

#include <functional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"

namespace osvol {

// Takes one line for the log. May be called from the tracker's thread.
using Notes = std::function<void(std::string_view line)>;

// The change events could not be had, or stopped, for why: the sink is polled
// every period until they come back.
std::string WatchUnavailableNote(std::string_view why, platform::Duration period);
// Change events come again: polling stopped.
std::string WatchResumedNote();
// The tracker's wait failed and it stopped following.
std::string FollowStoppedNote(const platform::Error& why);

}  // namespace osvol
