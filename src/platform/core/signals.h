#pragma once
// Turns the ways a user ends the program into the cancellation of its one context:
// SIGINT, SIGTERM, SIGHUP (the terminal closed), and a standard error nobody reads
// any more (a write to the log met EPIPE).

#include "platform/core/context.h"

namespace platform {

// Installs the handlers: the first SIGINT, SIGTERM or SIGHUP cancels the returned
// context, later ones are absorbed. A SIGHUP that the process was started ignoring
// (nohup) stays ignored. SIGPIPE is ignored (IgnoreBrokenPipe), and the first log
// write that finds its reader gone cancels the context as well (LogBroken then
// says so). Only one such context exists at a time.
Ctx SignalContext();
// Gives SIGINT, SIGTERM and SIGHUP their default handling back.
void ReleaseSignals();
// Ignores SIGPIPE, so a write to a pipe whose reader has gone fails with EPIPE
// instead of ending the process. Children still start with the default action.
void IgnoreBrokenPipe();

}  // namespace platform
