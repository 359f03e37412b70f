#include "osvol/pactl_watch.h"

#include <poll.h>
#include <sys/uio.h>

#include <chrono>
#include <string_view>

#include "osvol/pactl_events.h"
#include "platform/format.h"
#include "platform/io.h"

namespace osvol {
namespace {

// No event line comes near this; a longer one is not an event.
constexpr size_t kMaxLine = 512;
// How long a child that closed its output may take to exit before it is killed.
constexpr std::chrono::seconds kExitGrace{1};

}  // namespace

platform::Result<std::unique_ptr<ChangeWatch>> PactlWatch::Start(const platform::Context& ctx) {
  platform::Result<platform::Child> child = platform::Child::Start(ctx, "pactl", {"subscribe"}, platform::Output::Combined,
                                                                           platform::Input::Null, platform::kCLocale);
  if (!child.ok()) return platform::Error::Wrap("pactl subscribe", child.error());
  return std::unique_ptr<ChangeWatch>(new PactlWatch(std::move(*child)));
}

Changes PactlWatch::Take(const platform::Context& ctx) {
  Changes changes;
  if (ended_) {
    changes.ended = true;
    return changes;
  }
  char buf[8192];
  const iovec iov{buf, sizeof buf};
  platform::Result<size_t> n = platform::ReadSome(ctx, fd(), std::span(&iov, 1));
  if (!n.ok() || *n == 0) {
    end(ctx, n.ok() ? std::string() : n.error().message());
    changes.ended = true;
    return changes;
  }

  std::string_view data(buf, *n);
  for (size_t nl; (nl = data.find('\n')) != std::string_view::npos;) {
    std::string_view piece = data.substr(0, nl);
    data.remove_prefix(nl + 1);
    if (overlong_) {
      overlong_ = false;
    } else if (partial_.empty()) {
      takeLine(piece, changes);  // the common case: a whole line in one read
    } else {
      partial_.append(piece);
      takeLine(partial_, changes);
    }
    partial_.clear();
  }
  if (!overlong_) {
    partial_.append(data);
    if (partial_.size() > kMaxLine) {
      partial_.clear();
      overlong_ = true;
    }
  }
  return changes;
}

void PactlWatch::takeLine(std::string_view line, Changes& changes) {
  std::optional<ServerEvent> ev = ParseEventLine(line);
  if (!ev) {
    if (line.size() <= kMaxLine) lastSaid_.assign(line);
    return;
  }
  changes.heard = true;
  switch (EffectOf(*ev)) {
    case EventEffect::None:
      break;
    case EventEffect::Reread:
      changes.reread = true;
      break;
    case EventEffect::Resink:
      changes.reread = true;
      changes.resink = true;
      break;
  }
}

void PactlWatch::end(const platform::Context& ctx, std::string cause) {
  ended_ = true;
  if (!partial_.empty() && !ParseEventLine(partial_)) lastSaid_ = partial_;
  child_.closeOutput();
  // The output closed: the child is ending. Give it a moment, then make sure.
  if (platform::WaitFd(ctx, child_.pidfd(), POLLIN, kExitGrace) != platform::WaitResult::Ready) child_.kill();
  platform::Status status = child_.wait();
  if (cause.empty()) cause = status.ok() ? "ended" : status.error().message();
  why_ = "pactl subscribe: " + cause;
  if (!lastSaid_.empty()) why_ += ": " + platform::Quote(lastSaid_);
}

}  // namespace osvol
