#pragma once
// The host name the built-in responder publishes for the desktop: one label made
// from the instance name, in the "local" domain.

#include <string>
#include <string_view>

namespace advertise {

inline constexpr std::string_view HostPrefix = "orvalcast-";
inline constexpr std::string_view HostSuffix = ".local";

// A host label from an instance name: trimmed, lower-cased, every character
// other than a-z and 0-9 replaced by "-", "desktop" when nothing is left.
std::string sanitize(std::string_view s);

// "orvalcast-" + sanitize(instance) + ".local".
std::string HostName(std::string_view instance);

}  // namespace advertise
