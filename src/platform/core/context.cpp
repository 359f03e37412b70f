#include "platform/core/context.h"

#include "platform/core/timer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <iterator>

namespace platform {

Context::Context(std::shared_ptr<const Context> parent) : parent_(std::move(parent)) {
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) {
    // Without an eventfd no wait could be cancelled; nothing sensible can go on.
    std::perror("eventfd");
    std::abort();
  }
  fds_.push_back(fd_);
  if (parent_) fds_.insert(fds_.end(), parent_->fds_.begin(), parent_->fds_.end());
}

Context::~Context() {
  if (fd_ >= 0) close(fd_);
  if (timerFd_ >= 0) close(timerFd_);
}

std::shared_ptr<Context> Context::Background() {
  return std::shared_ptr<Context>(new Context(nullptr));
}

const Context& Context::Never() {
  // Owned by a shared_ptr like every context, so it may be a parent too.
  static const std::shared_ptr<Context>* const never = new std::shared_ptr<Context>(new Context(nullptr));
  return **never;
}

std::shared_ptr<Context> Context::WithCancel(const Context& parent) {
  return std::shared_ptr<Context>(new Context(parent.shared_from_this()));
}

std::shared_ptr<Context> Context::WithTimeout(Duration timeout) {
  auto ctx = std::shared_ptr<Context>(new Context(nullptr));
  ctx->deadline_ = std::chrono::steady_clock::now() + timeout;
  // A one-shot timer that is never read stays readable once it has fired.
  ctx->timerFd_ = MakeTimer(timeout, Duration(0)).release();
  ctx->fds_.push_back(ctx->timerFd_);
  return ctx;
}

void Context::Cancel() noexcept {
  if (canceled_.exchange(true)) return;
  uint64_t one = 1;
  // The counter is never read, so the descriptor stays readable from now on.
  [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
}

bool Context::Done() const noexcept {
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
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}
}  // namespace

WaitResult WaitAny(const Context& ctx, std::span<pollfd> fds, Duration timeout) {
  const auto& cfds = ctx.Fds();
  const size_t total = cfds.size() + fds.size();
  // The packet path waits here too: keep the common case off the heap.
  pollfd local[32];
  std::vector<pollfd> heap;
  pollfd* p = local;
  if (total > std::size(local)) {
    heap.resize(total);
    p = heap.data();
  }
  for (size_t i = 0; i < cfds.size(); ++i) p[i] = {cfds[i], POLLIN, 0};
  pollfd* own = p + cfds.size();
  for (size_t i = 0; i < fds.size(); ++i) own[i] = {fds[i].fd, fds[i].events, 0};

  const bool unlimited = timeout.count() < 0;
  const auto deadline = std::chrono::steady_clock::now() + (unlimited ? Duration(0) : timeout);
  for (;;) {
    if (ctx.Done()) return WaitResult::Canceled;
    int ms = -1;
    if (!unlimited) {
      auto left = deadline - std::chrono::steady_clock::now();
      ms = left.count() <= 0 ? 0 : ToMillis(std::chrono::duration_cast<Duration>(left));
    }
    int r = poll(p, total, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return WaitResult::Error;
    }
    if (ctx.Done()) return WaitResult::Canceled;
    bool ready = false;
    for (size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = own[i].revents;
      ready = ready || own[i].revents != 0;
    }
    if (ready) return WaitResult::Ready;
    if (!unlimited && std::chrono::steady_clock::now() >= deadline) return WaitResult::Timeout;
  }
}

WaitResult WaitFd(const Context& ctx, int fd, short events, Duration timeout) {
  if (fd < 0) return WaitAny(ctx, {}, timeout);
  pollfd p{fd, events, 0};
  return WaitAny(ctx, {&p, 1}, timeout);
}

Status WaitReady(const Context& ctx, int fd, short events, Duration timeout) {
  switch (WaitFd(ctx, fd, events, timeout)) {
    case WaitResult::Ready: return {};
    case WaitResult::Canceled: return ctx.Err();
    case WaitResult::Timeout: return TimedOut();
    case WaitResult::Error: break;
  }
  return SysError("poll", errno);
}

bool Sleep(const Context& ctx, Duration d) {
  return WaitFd(ctx, -1, 0, d) != WaitResult::Canceled;
}

}  // namespace platform
