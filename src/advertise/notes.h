#pragma once
// What the advertiser tells the user, worded once here.

#include <string>

#include "advertise/event.h"

namespace advertise {

// The log line for an event: "mDNS: " and why the publisher stopped, followed by
// its tool's last line in parentheses when there is one. Empty for an event that
// needs no word (the context ended).
std::string Note(const Event& event);

}  // namespace advertise
