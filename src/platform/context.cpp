/*
 * Gives blocking waits a way to end early. Each context owns an eventfd and copies the descriptors
 * of its ancestors, so a poll in WaitFd can wake when one of them ends; done() then decides from
 * the flags and deadlines up the parent chain whether the context is over. WaitReady and Sleep
 * only translate the result of WaitFd.
 */
#include "platform/context.h"

#include "platform/ticker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

namespace platform {

Context::Context(std::shared_ptr<Context> parent) : parent_(std::move(parent)) {
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) {
    // Without an eventfd no wait could be cancelled; nothing sensible can go on.
    std::perror("eventfd");
    std::abort();
  }
  fds_.push_back(fd_);
  // The parent's list already holds the descriptors of its own ancestors, so one copy covers the
  // chain; parent_ keeps them open.
  if (parent_) fds_.insert(fds_.end(), parent_->fds_.begin(), parent_->fds_.end());
}

Context::~Context() {
  if (fd_ >= 0) close(fd_);
  if (timerFd_ >= 0) close(timerFd_);
}

std::shared_ptr<Context> Context::Background() {
  return std::shared_ptr<Context>(new Context(nullptr));
}

std::shared_ptr<Context> Context::WithCancel(std::shared_ptr<Context> parent) {
  return std::shared_ptr<Context>(new Context(std::move(parent)));
}

std::shared_ptr<Context> Context::WithTimeout(Duration timeout) {
  auto ctx = std::shared_ptr<Context>(new Context(nullptr));
  ctx->deadline_ = std::chrono::steady_clock::now() + timeout;
  // A one-shot timer that is never read stays readable once it has fired.
  ctx->timerFd_ = MakeTimer(timeout, Duration(0)).release();
  ctx->fds_.push_back(ctx->timerFd_);
  return ctx;
}

void Context::cancel() noexcept {
  // Only the first call writes. The flag is set before the write, so a waiter woken by the
  // descriptor finds done() true.
  if (canceled_.exchange(true)) return;
  uint64_t one = 1;
  // The counter is never read, so the descriptor stays readable from now on.
  [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
}

bool Context::done() const noexcept {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->canceled_.load()) return true;
    if (c->timerFd_ >= 0 && std::chrono::steady_clock::now() >= c->deadline_) return true;
  }
  return false;
}

namespace {
int ToMillis(Duration d) {
  if (d.count() < 0) return -1;
  // Round up so a wait never ends before its time.
  auto ms = (d.count() + 999'999) / 1'000'000;
  // poll takes an int, so the wait is capped; WaitFd loops for what is left. Uncapped, 1,500,000
  // ns gives 2 ms.
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}
}  // namespace

WaitResult WaitFd(const Context& ctx, int fd, short events, Duration timeout) {
  const auto& cfds = ctx.fds();
  pollfd p[8];
  size_t n = 0;
  for (int c : cfds) {
    if (n == 7) break;
    p[n++] = {c, POLLIN, 0};
  }
  size_t self = n;
  if (fd >= 0) p[n++] = {fd, events, 0};
  const bool unlimited = timeout.count() < 0;
  const auto deadline = std::chrono::steady_clock::now() + (unlimited ? Duration(0) : timeout);
  for (;;) {
    if (ctx.done()) return WaitResult::Canceled;
    int ms = -1;
    if (!unlimited) {
      auto left = deadline - std::chrono::steady_clock::now();
      ms = left.count() <= 0 ? 0 : ToMillis(std::chrono::duration_cast<Duration>(left));
    }
    int r = poll(p, n, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return WaitResult::Error;
    }
    // Checked again after the poll, so cancellation wins when fd became ready at the same time.
    if (ctx.done()) return WaitResult::Canceled;
    if (r == 0) {
      if (unlimited || std::chrono::steady_clock::now() >= deadline) return WaitResult::Timeout;
      continue;
    }
    // Any revents count, so POLLERR or POLLHUP also gives Ready, even when events did not ask for
    // them.
    if (fd >= 0 && p[self].revents != 0) return WaitResult::Ready;
  }
}

Status WaitReady(const Context& ctx, int fd, short events, Duration timeout) {
  switch (WaitFd(ctx, fd, events, timeout)) {
    case WaitResult::Ready: return {};
    case WaitResult::Canceled: return ctx.err();
    case WaitResult::Timeout: return Error("i/o timeout");
    case WaitResult::Error: break;
  }
  return SysError("poll", errno);
}

bool Sleep(const Context& ctx, Duration d) {
  // With fd -1 only the context is polled; a negative d waits until it ends, and a poll failure
  // also returns true.
  return WaitFd(ctx, -1, 0, d) != WaitResult::Canceled;
}

}  // namespace platform
