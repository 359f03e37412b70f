#include "osvol/pactl_watch.h"

#include <span>
#include <string_view>

#include "osvol/pactl_events.h"
#include "platform/process/child_output.h"
#include "platform/text/format.h"
#include "platform/process/run.h"

namespace osvol {
namespace {

// No event line comes near this; a longer one is not an event.
constexpr size_t kMaxLine = 512;
// A dying pactl says a line or two before it ends; a watch that keeps printing lines
// that are no event follows nothing (and costs a core while it talks): it has failed.
constexpr int kMaxUnreadable = 8;
// ...or that writes this much without a single event (a line without end).
constexpr size_t kMaxNoise = 64 * 1024;

}  // namespace

platform::Result<std::unique_ptr<ChangeWatch>> PactlWatch::Start(const platform::Context& ctx) {
  platform::Result<platform::Child> child = platform::Child::Start(ctx, "pactl", {"subscribe"}, platform::Output::Combined,
                                                                           platform::Input::Null, platform::kCLocale);
  if (!child.ok()) return platform::Error::Wrap("pactl subscribe", child.error());
  return std::unique_ptr<ChangeWatch>(new PactlWatch(std::move(*child)));
}

PactlWatch::PactlWatch(platform::Child child) : child_(std::move(child)), lines_(kMaxLine) {}

// Where Take reads to: the lines, read event by event as each read comes.
struct PactlWatch::EventSink {
  PactlWatch& watch;
  Changes& changes;
  std::span<char> Space() { return watch.lines_.Space(); }
  // False once the child has printed too much that is no event.
  bool Took(size_t n) { return watch.TakeBytes(n, changes); }
};

Changes PactlWatch::Take(const platform::Context& ctx) {
  Changes changes;
  if (ended_) {
    changes.ended = true;
    return changes;
  }
  // Takes what is there, a burst of events at once, but a bounded amount per call:
  // a child that never stops writing must not hold the tracker.
  EventSink sink{*this, changes};
  platform::Result<platform::Drained> d = platform::Drain(Descriptor(), sink);
  if (d.ok() && *d == platform::Drained::Empty) return changes;  // nothing more for now
  if (d.ok() && *d == platform::Drained::Refused) {
    end(ctx, "prints lines that are no change event", true);
  } else {
    end(ctx, d.ok() ? std::string() : d.error().Message());
  }
  changes.ended = true;
  return changes;
}

bool PactlWatch::TakeBytes(size_t n, Changes& changes) {
  lines_.Commit(n);
  noise_ += n;
  while (std::optional<platform::LineReader::Line> line = lines_.Next()) {
    if (!line->cut) {
      TakeLine(line->text, changes);
    } else {
      ++unreadable_;  // a cut line is no event, nor a message
    }
  }
  return unreadable_ < kMaxUnreadable && noise_ <= kMaxNoise;
}

void PactlWatch::TakeLine(std::string_view line, Changes& changes) {
  std::optional<ServerEvent> ev = ParseEventLine(line);
  if (!ev) {
    lastSaid_.assign(line);
    ++unreadable_;
    return;
  }
  unreadable_ = 0;
  noise_ = 0;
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

void PactlWatch::end(const platform::Context& ctx, std::string cause, bool kill) {
  ended_ = true;
  // A last word without a line feed is what the tool said as it ended; when we give
  // up on it, the rest is only where our last read stopped, mid-line.
  if (std::string_view rest = lines_.Rest(); !kill && !rest.empty() && !ParseEventLine(rest)) {
    lastSaid_.assign(rest);
  }
  child_.CloseOutput();
  // The output closed: the child is ending. Give it a moment, then make sure.
  if (kill) child_.Kill();
  platform::Status status = platform::ReapAfterGrace(ctx, child_);
  if (cause.empty()) cause = status.ok() ? "ended" : status.error().Message();
  why_ = "pactl subscribe: " + cause;
  if (!lastSaid_.empty()) why_ += ": " + platform::Quote(lastSaid_);
}

}  // namespace osvol
