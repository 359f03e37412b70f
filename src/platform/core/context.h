#pragma once
// Cancellation context. A context ends once and for good; every blocking wait in
// the program polls its file descriptors beside the socket, pipe, timer or child
// it waits on, so cancellation wakes the wait at once.
//
// A child context (WithCancel) ends when it is cancelled itself or when any
// ancestor ends. Cancelling only ever writes an eventfd, so a signal handler may
// cancel a context safely.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "platform/core/duration.h"
#include "platform/core/error.h"

namespace platform {

class Context : public std::enable_shared_from_this<Context> {
 public:
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // A context that nothing cancels, except an explicit Cancel().
  static std::shared_ptr<Context> Background();
  // The one context that nothing ever cancels, for waits that must run to their end
  // (a clean-up, a killed child's exit) and for callers that have no context. Made
  // once and never freed, so a thread may still wait on it while the process exits.
  static const Context& Never();
  // A context that ends with parent or when cancelled itself; it keeps parent alive.
  static std::shared_ptr<Context> WithCancel(const Context& parent);
  // A context that nothing cancels but time: it ends once timeout has passed. For
  // clean-ups that must run during shutdown yet must not hang it.
  static std::shared_ptr<Context> WithTimeout(Duration timeout);

  void Cancel() noexcept;  // async-signal-safe
  bool Done() const noexcept;
  // The cancellation error when done; meaningful only after Done() is true.
  Error Err() const { return Canceled(); }

  // Descriptors that become readable (and stay so) when this context ends: this
  // context's own eventfd and those of its ancestors.
  const std::vector<int>& Fds() const { return fds_; }

 private:
  explicit Context(std::shared_ptr<const Context> parent);
  std::shared_ptr<const Context> parent_;
  int fd_ = -1;
  int timerFd_ = -1;
  std::chrono::steady_clock::time_point deadline_{std::chrono::steady_clock::time_point::max()};
  std::atomic<bool> canceled_{false};
  std::vector<int> fds_;
};

// Owns a context. Functions take `const Context&`; only the owner of a context
// (who cancels it, or makes one of its children live on) holds a Ctx.
using Ctx = std::shared_ptr<Context>;

// What a wait ended on.
enum class WaitResult { Ready, Timeout, Canceled, Error };

// The one wait behind every other: polls fds beside every descriptor of ctx until at
// least one of fds is ready (its revents then say which), ctx ends, or timeout passes
// (a negative timeout waits without limit). EINTR is retried with the time left; any
// other poll failure returns Error with errno kept. Cancellation wins over readiness
// seen in the same poll. Allocates only when ctx and fds together exceed 32 entries.
WaitResult WaitAny(const Context& ctx, std::span<pollfd> fds, Duration timeout);

// Waits until fd reports one of events (POLLIN, POLLOUT, ...), ctx ends, or timeout
// passes (a negative timeout waits without limit). Retries on EINTR.
WaitResult WaitFd(const Context& ctx, int fd, short events, Duration timeout);
// WaitFd as an error value: none when fd is ready, else the context's error,
// "i/o timeout", or the poll failure.
Status WaitReady(const Context& ctx, int fd, short events, Duration timeout);
// Waits until ctx ends or timeout passes. Returns false when ctx ended.
bool Sleep(const Context& ctx, Duration d);

}  // namespace platform
