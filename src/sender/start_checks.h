#pragma once
// Warnings said once at start about a command line that cannot work as written:
// words left over after the options, and packets too large for the transport. The
// run goes on as asked after them.

#include <string>
#include <vector>

#include "platform/context.h"
#include "sender/options.h"

namespace sender {

// The lines to log, in order; none for a command line that works as written.
std::vector<std::string> startWarnings(const Options& opt);

// Logs startWarnings(opt).
void logStartWarnings(const Options& opt);

// The line for a capture device that is not among the sources listed now; empty
// when it is there.
std::string missingDeviceLine(const std::string& device, const std::vector<std::string>& sources);

// For serve mode, which waits for phones with the device it was given: says once
// when that device is not a source now (a headset may be plugged in later, so the
// run goes on). Nothing when pactl cannot list the sources.
void checkCaptureDevice(const platform::Context& ctx, const std::string& device);

}  // namespace sender
