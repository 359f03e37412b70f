#pragma once
// Change events from the sound server, so the tracker reads the sink only when
// something changed instead of on every tick.

#include <string>

#include "platform/core/context.h"

namespace osvol {

// What a watch saw since it was last asked.
struct Changes {
  bool heard = false;   // at least one event arrived: the watch is live
  bool reread = false;  // the followed sink's volume or mute may differ now
  bool resink = false;  // the followed sink may be another one now (implies a reread)
  bool ended = false;   // the watch is over and nothing more comes; Why() says why
};

class ChangeWatch {
 public:
  virtual ~ChangeWatch() = default;
  // Readable when Take has something to report: events, or the end.
  virtual int Descriptor() const = 0;
  // What arrived since the last call. Reads only what is there: call it when Descriptor()
  // is readable.
  virtual Changes Take(const platform::Context& ctx) = 0;
  // Why the watch ended, for a log line; meaningful once Take reported the end.
  virtual std::string Why() const = 0;
};

}  // namespace osvol
