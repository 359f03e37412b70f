#pragma once
// What the follower tells the user, worded here. The follower never logs: its
// thread hands each line, as it arises, to the Notes its owner gave it, and the
// owner logs it. The lines about the kind of sink are worded beside the finding,
// in sink_kind.h.

#include <functional>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace osvol {

// Takes one line for the log. May be called from the tracker's thread.
using Notes = std::function<void(std::string_view line)>;

// The change events could not be had, or stopped, for why: the sink is polled
// every period until they come back.
std::string WatchUnavailableNote(std::string_view why, platform::Duration period);
// Change events come again: polling stopped.
std::string WatchResumedNote();
// A reading of sink (empty: the default sink) failed for why: the phone keeps the
// level it had. Said at most once a minute.
std::string ReadFailedNote(std::string_view sink, const platform::Error& why);
// The sink followed is another one now, as the default output changed.
std::string FollowingSinkNote(std::string_view sink);

// The tracker's wait failed and it stopped following.
std::string FollowStoppedNote(const platform::Error& why);

}  // namespace osvol
