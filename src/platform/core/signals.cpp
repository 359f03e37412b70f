#include "platform/core/signals.h"

#include <signal.h>

#include <atomic>

#include "platform/core/log.h"

namespace platform {
namespace {

// The handler may only touch what is async-signal-safe: an atomic pointer read and
// Context::Cancel, which sets an atomic flag and writes an eventfd.
std::atomic<Context*> g_target{nullptr};
Ctx g_keep;  // keeps the target alive for the life of the process

void OnSignal(int) {
  if (Context* c = g_target.load()) c->Cancel();
}

void Install(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

bool Ignored(int sig) {
  struct sigaction old {};
  return sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

bool g_hangupIgnored = false;

}  // namespace

Ctx SignalContext() {
  Ctx ctx = Context::Background();
  g_keep = ctx;
  g_target.store(ctx.get());
  Install(SIGINT, OnSignal);
  Install(SIGTERM, OnSignal);
  // Started under nohup: the user asked to outlive the terminal.
  g_hangupIgnored = Ignored(SIGHUP);
  if (!g_hangupIgnored) Install(SIGHUP, OnSignal);
  IgnoreBrokenPipe();
  OnLogBroken([] { OnSignal(SIGPIPE); });
  return ctx;
}

void ReleaseSignals() {
  Install(SIGINT, SIG_DFL);
  Install(SIGTERM, SIG_DFL);
  if (!g_hangupIgnored) Install(SIGHUP, SIG_DFL);
  OnLogBroken(nullptr);
  g_target.store(nullptr);
}

void IgnoreBrokenPipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace platform
