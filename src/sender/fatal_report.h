#pragma once
// How any thread ends the run with a fatal error: it reports the line to log, and
// the run's owner (App) ends every loop, logs the line, shuts down and exits 1. No
// thread but the owner's ends the process, so every child is reaped and every
// forward removed on this way out too.

#include <mutex>
#include <optional>
#include <string>

#include "platform/core/context.h"

namespace sender {

class FatalReport {
 public:
  // run: the context the report cancels, so that every loop ends.
  explicit FatalReport(platform::Ctx run) : run_(std::move(run)) {}

  // Keeps line (the first report wins) and cancels the run. Safe from any thread.
  void Report(std::string line) {
    {
      std::lock_guard lock(mu_);
      if (!line_) line_ = std::move(line);
    }
    run_->Cancel();
  }

  // The line reported first, if any.
  std::optional<std::string> Line() const {
    std::lock_guard lock(mu_);
    return line_;
  }

 private:
  platform::Ctx run_;
  mutable std::mutex mu_;
  std::optional<std::string> line_;
};

}  // namespace sender
