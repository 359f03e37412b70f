#pragma once
// The one way to ask the sound server something with `pactl`: one run to its end,
// in the C locale so its labels are English whatever the user's language, bounded
// in time and output as every one-shot run is (kRunDeadline, kRunOutputLimit).

#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace platform {

// Whether a failure names pactl's own reason, the last line it wrote to standard
// error ("exit status 1: Connection failure: Connection refused"). The sink-kind
// query has always said the run's failure alone ("exit status 1"), and its lines
// stay as they are.
enum class PactlReason { Said, Unsaid };

// Runs `pactl args` and returns its standard output. A failure is the run's error
// ("exit status 1", "signal: killed", the start error, the context's error) with
// its kind, then ": " and pactl's reason when asked for and pactl gave one; callers
// prefix what they asked ("get-default-sink: ...").
Result<std::string> RunPactl(const Context& ctx, const std::vector<std::string>& args,
                             PactlReason reason = PactlReason::Said);

}  // namespace platform
