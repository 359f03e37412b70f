#pragma once
// Warnings said once at start about a command line that cannot work as written:
// words left over after the options, and packets too large for the transport. The
// run goes on as asked after them.

#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/instance_lock.h"
#include "sender/fatal_report.h"
#include "sender/options.h"

namespace sender {

// The lines to log, in order; none for a command line that works as written.
std::vector<std::string> StartWarnings(const Options& opt);

// Logs StartWarnings(opt).
void LogStartWarnings(const Options& opt);

// The line for a capture device that is not among the sources listed now; empty
// when it is there. A device among sinks (a sink's name given for its monitor) gets
// "(did you mean NAME.monitor?)" after it.
std::string MissingDeviceLine(const std::string& device, const std::vector<std::string>& sources,
                              const std::vector<std::string>& sinks = {});

// For serve mode, which waits for phones with the device it was given: says once
// when that device is not a source now (a headset may be plugged in later, so the
// run goes on). Nothing when pactl cannot list the sources. The sinks are listed
// only then, for the hint.
void CheckCaptureDevice(const platform::Context& ctx, const std::string& device);

}  // namespace sender

namespace sender {

// The line a serve-mode sender ends with when another one serves already; holder
// is its PID, 0 when unknown.
std::string ServeBusyLine(pid_t holder);

// The line a serve-mode sender says, and serves, when the lock's name is held by a
// process of another user (uid, when known).
std::string ForeignHolderLine(std::optional<uid_t> uid);

// Takes the serve-mode lock, or reports ServeBusyLine as fatal when another sender
// holds it. When the lock cannot be tried at all, says so and goes on without it.
std::optional<platform::InstanceLock> TakeServeLock(FatalReport& fatal);

}  // namespace sender
