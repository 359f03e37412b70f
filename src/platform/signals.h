#pragma once
// Turns SIGINT and SIGTERM into the cancellation of the program's one context.

#include "platform/context.h"

namespace platform {

// Installs the handlers: the first SIGINT or SIGTERM cancels the returned context,
// later ones are absorbed. Only one such context exists at a time.
Ctx SignalContext();
// Gives SIGINT and SIGTERM their default handling back.
void ReleaseSignals();
// Ignores SIGPIPE, so a write to a pipe whose reader has gone fails with EPIPE
// instead of ending the process. Children still start with the default action.
void IgnoreBrokenPipe();

}  // namespace platform
