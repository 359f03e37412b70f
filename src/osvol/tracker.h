#pragma once
// Follows a sink's volume and mute on a thread of its own and sets the desktop's
// factor of the gain control itself, as soon as a reading changes it (os_factor.h
// has the rule). The sink is read again when the backend's change watch reports a
// change; while no watch runs, it is polled.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gain/control.h"
#include "osvol/backend.h"
#include "osvol/notes.h"
#include "osvol/os_factor.h"
#include "osvol/sink_choice.h"
#include "platform/core/log_limit.h"
#include "platform/core/context.h"

namespace osvol {

class Tracker {
 public:
  // A tracker of device (empty: the default sink) through pactl that sets the
  // desktop's factor of vol; period is the poll period for when the server offers
  // no change events. vol must outlive the tracker. What it has to tell the user
  // goes to notes (empty: to nobody, for tests).
  static std::shared_ptr<Tracker> New(std::string device, platform::Duration period, gain::Control& vol,
                                      Notes notes = {});
  // The same with a backend of the caller's choice.
  static std::shared_ptr<Tracker> WithBackend(std::string device, platform::Duration period,
                                              std::unique_ptr<backend> be, gain::Control& vol, Notes notes = {});

  // Lets choice say which sink to follow (see SinkChoice); before Run.
  void ChooseSinkBy(std::shared_ptr<SinkChoice> choice) { choice_ = std::move(choice); }

  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Asks the backend whether it can be used; remembers and returns the answer.
  bool Probe(const platform::Context& ctx);
  // The tracker thread's loop, until ctx ends: probes (and returns at once when that
  // fails), starts the change watch, reads at once, then reads once after each batch
  // of relevant events; an event during a reading gives one more reading after it.
  // While no watch runs it reads once per period (ticks missed by a slow reading are
  // dropped) and tries the watch again, waiting 1 s, then twice as long each time up
  // to a minute. Says one line when it falls back to polling and one when watching
  // resumes.
  void Run(const platform::Context& ctx);
  // One reading into the factor; a failed reading keeps the last good factor (the
  // first one leaves 1.0 in force) and says so, at most once a minute. Reads nothing while the sink's
  // monitor carries its volume (the factor is 1.0 then). Each new level sets the
  // gain control's desktop factor and logs one "OS volume:" line.
  void pollOnce(const platform::Context& ctx);
  // Asks the backend whether the sink's monitor already carries its volume and mute;
  // when it does, the factor stays at 1.0 so the phone does not hear the slider
  // twice. Says what it found (once for each new finding), and when the answer
  // cannot be read, follows as usual. Run does this at start and whenever the
  // followed sink may have changed.
  void CheckSink(const platform::Context& ctx);
  // Asks the SinkChoice which sink to follow; when it is another one, follows that
  // one from now on and says its kind and level again, as at start (true then).
  bool ChooseSink(const platform::Context& ctx);

  std::string BackendName() const;
  // What the last probe found.
  bool Available() const;

 private:
  class Follow;
  Tracker(std::string device, platform::Duration period, std::unique_ptr<backend> be, gain::Control& vol,
          Notes notes);
  void Show(const Level& level);  // sets and says a level that differs from the last one
  void Say(std::string_view line) const;

  std::string device_;  // the sink followed; tracker thread only once Run began
  const platform::Duration period_;
  const std::unique_ptr<backend> be_;
  gain::Control& vol_;
  const Notes notes_;
  std::atomic<bool> avail_{false};
  std::optional<Level> shown_;  // the last level set; tracker thread only
  bool postVolume_ = false;    // the monitor carries the sink's volume; tracker thread only
  std::string lastKindLine_;  // the last finding logged, so it is not logged again
  std::shared_ptr<SinkChoice> choice_;
  platform::LogLimiter readFailures_{std::chrono::minutes(1)};
};

}  // namespace osvol
