#pragma once
// One way to put the service on the network: the Avahi daemon through its
// avahi-publish tool, or the responder of our own. The Responder runs them in turn.

#include <string>
#include <string_view>
#include <utility>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace advertise {

// How a publisher's run ended.
struct Outcome {
  Outcome() = default;
  Outcome(platform::Status status, bool started = true, std::string lastLine = {})  // NOLINT: a bare failure is an outcome
      : status(std::move(status)), started(started), lastLine(std::move(lastLine)) {}

  // ctx's error or the publisher's own end once ctx has ended; else why it stopped.
  platform::Status status;
  // False when it never got going: the next publisher takes over without a word.
  bool started = true;
  // The last line its tool printed, for the log; empty when none.
  std::string lastLine;
  // True when it stopped only to say that it has nothing to publish yet (status):
  // WaitAndRun goes on from there.
  bool waiting = false;
};

class Publisher {
 public:
  virtual ~Publisher() = default;
  // The backend's word in the log lines: "avahi" or "builtin".
  virtual std::string_view Name() const = 0;
  // Whether it can run at all right now (its tool is on PATH).
  virtual bool Available() const = 0;
  // Publishes until ctx ends or it cannot go on.
  virtual Outcome Run(const platform::Context& ctx) const = 0;
  // After a Run that ended waiting: waits for something to publish, without a word,
  // then publishes as Run does.
  virtual Outcome WaitAndRun(const platform::Context& ctx) const { return Run(ctx); }
};

}  // namespace advertise
