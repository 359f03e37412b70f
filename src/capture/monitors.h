#pragma once
// Queries of the sound server for the sources that can be captured.

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace capture {

// The monitor source of the default sink: the name `pactl get-default-sink` prints,
// trimmed, followed by ".monitor".
platform::Result<std::string> DefaultMonitor(const platform::Context& ctx);

// The names of all monitor sources, in the order `pactl list short sources` lists them.
platform::Result<std::vector<std::string>> ListMonitors(const platform::Context& ctx);

// The names of all sources, monitors or not, as `pactl list short sources` lists them.
platform::Result<std::vector<std::string>> ListSources(const platform::Context& ctx);

// The names of all sinks, as `pactl list short sinks` lists them.
platform::Result<std::vector<std::string>> ListSinks(const platform::Context& ctx);

// The second field of every line that has one and contains ".monitor".
std::vector<std::string> ParseMonitorList(std::string_view output);

// The second field of every line that has one.
std::vector<std::string> ParseSourceList(std::string_view output);

}  // namespace capture
