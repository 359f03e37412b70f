#pragma once
// Who tells the follower which sink to follow when that can change under it: the
// default output, which the user may switch while the program runs. The follower
// asks at start and after every event that may have changed the sinks or the
// default, on its own thread, and says whether change events come at all, so the
// owner knows whether it must ask the server itself.

#include <optional>
#include <string>

#include "platform/core/context.h"

namespace osvol {

class SinkChoice {
 public:
  virtual ~SinkChoice() = default;
  // The sink to follow now; nullopt keeps the one followed.
  virtual std::optional<std::string> SinkNow(const platform::Context& ctx) = 0;
  // Change events come (true), or the follower polls and would miss a new default.
  virtual void EventsLive(bool live) = 0;
};

}  // namespace osvol
