#include "platform/signals.h"

#include <signal.h>

#include <atomic>

namespace platform {
namespace {

// The handler may only touch what is async-signal-safe: an atomic pointer read and
// Context::cancel, which sets an atomic flag and writes an eventfd.
std::atomic<Context*> g_target{nullptr};
Ctx g_keep;  // keeps the target alive for the life of the process

void OnSignal(int) {
  if (Context* c = g_target.load()) c->cancel();
}

void Install(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

Ctx SignalContext() {
  Ctx ctx = Context::Background();
  g_keep = ctx;
  g_target.store(ctx.get());
  Install(OnSignal);
  return ctx;
}

void ReleaseSignals() {
  Install(SIG_DFL);
  g_target.store(nullptr);
}

void IgnoreBrokenPipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace platform
