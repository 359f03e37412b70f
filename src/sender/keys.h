#pragma once
// Volume commands typed on standard input, one per line: + or = raises the user's
// factor by a step, - or _ lowers it, m or mute silences, u, 1 or unity restores 1.0,
// and a number sets the factor outright. Each accepted command logs the new factor.

#include <optional>
#include <string>
#include <string_view>

#include "gain/control.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace sender {

// Reads commands from fd until the input ends, fails, or a line exceeds 65,535
// bytes; then returns silently, leaving the volume where it is.
void volumeKeys(gain::Control& vol, int fd = 0);
// The same, also returning when ctx ends.
void volumeKeys(const platform::Context& ctx, gain::Control& vol, int fd = 0);

// Applies one trimmed command line to vol. Returns the line to log, or nullopt when
// the line is not a command (nothing changes then).
std::optional<std::string> ApplyVolumeCommand(gain::Control& vol, std::string_view line);

// The floating-point number at the start of s, as scanf's %f reads it: leading
// blanks, an optional sign, decimal digits with a fraction and an exponent, or
// hexadecimal notation, or an infinity or not-a-number word in any case. What
// follows the number is ignored. An error when no number starts s.
platform::Result<double> parseVol(std::string_view s);

}  // namespace sender
