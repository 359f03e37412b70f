#pragma once
// A tool run to completion: started, waited for within a deadline, its output
// collected within a bound.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/child.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace platform {

// The end of a child run to completion.
struct Finished {
  std::string output;  // what it wrote, as chosen by Output (standard output only for Separate)
  Status status;       // start failure, cancellation, or the exit error
  // Output::Separate: the last line it wrote to standard error, escaped
  // (OutputTail::LastLine); what a failed tool says about why.
  std::string errorLine;
};

// How long a one-shot run may take unless its caller says otherwise: the tools
// asked here (pactl, adb) answer within a second when they work.
inline constexpr Duration kRunDeadline = std::chrono::seconds(5);
// How much output a one-shot run keeps: every answer read here is a few KiB at most.
inline constexpr size_t kRunOutputLimit = 64 * 1024;

// Starts the child and waits for it to end, collecting its output. When ctx ends
// first the child is killed and the status is its failure ("signal: killed"). A
// child still running after deadline (negative: none, ctx alone bounds it), or
// writing more than kRunOutputLimit bytes of output, is killed and reaped, and the
// status says so ("no answer within 5s; killed", "more than 64 KiB of output;
// killed"). env as for Child::Start.
Finished Run(const Context& ctx, std::string_view tool, const std::vector<std::string>& args, Output output,
             const std::vector<std::string>& env = {}, Duration deadline = kRunDeadline);

// The environment entry for a tool whose output is parsed: it answers in the C
// locale, with English labels and words, whatever the user's language.
inline const std::vector<std::string> kCLocale{"LC_ALL=C"};

}  // namespace platform
