#pragma once
// Warnings said once at start about a command line that cannot work as written:
// words left over after the options, and packets too large for the transport. The
// run goes on as asked after them.

#include <string>
#include <vector>

#include "sender/options.h"

namespace sender {

// The lines to log, in order; none for a command line that works as written.
std::vector<std::string> startWarnings(const Options& opt);

// Logs startWarnings(opt).
void logStartWarnings(const Options& opt);

}  // namespace sender
