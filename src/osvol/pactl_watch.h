#pragma once
// The change watch of the pactl backend: one long-lived `pactl subscribe` child whose
// lines are read as they come. The child is killed and reaped with the watch.

#include <memory>
#include <string>

#include "osvol/change_watch.h"
#include "platform/process/child.h"
#include "platform/core/error.h"
#include "platform/process/line_reader.h"

namespace osvol {

class PactlWatch final : public ChangeWatch {
 public:
  // Starts `pactl subscribe` under ctx, its output and errors on one pipe: the
  // tool's own messages say why it ended.
  static platform::Result<std::unique_ptr<ChangeWatch>> Start(const platform::Context& ctx);

  int Descriptor() const override { return child_.OutputFd(); }
  Changes Take(const platform::Context& ctx) override;
  std::string Why() const override { return why_; }

 private:
  explicit PactlWatch(platform::Child child);
  struct EventSink;
  // n bytes came into the lines: takes the whole lines among them. False once the
  // child has printed too much that is no event.
  bool TakeBytes(size_t n, Changes& changes);
  void TakeLine(std::string_view line, Changes& changes);
  // Ends the watch; a child that is still talking (garbage) is killed at once.
  void end(const platform::Context& ctx, std::string cause, bool kill = false);

  platform::Child child_;
  platform::LineReader lines_;
  std::string lastSaid_;   // the last line that was no event: an error message, often
  std::string why_;
  int unreadable_ = 0;  // lines in a row that were no event
  size_t noise_ = 0;    // bytes read since the last event
  bool ended_ = false;
};

}  // namespace osvol
