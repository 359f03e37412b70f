#pragma once
// A source of sink volume readings, and of the events that say when to read again.

#include <memory>
#include <optional>
#include <string>

#include "osvol/change_watch.h"
#include "osvol/reading.h"
#include "osvol/sink_kind.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace osvol {

class backend {
 public:
  virtual ~backend() = default;
  // Whether the backend can be used on this system.
  virtual bool available(const platform::Context& ctx) = 0;
  // The backend's name, for log lines.
  virtual std::string name() const = 0;
  // One reading of the sink named device (empty: the default sink), or why none
  // could be had.
  virtual platform::Result<Reading> read(const platform::Context& ctx, const std::string& device) = 0;
  // Whether the monitor of device (empty: the default sink) already carries the
  // sink's volume and mute, so following would apply them twice. A backend that
  // cannot tell says no.
  virtual platform::Result<SinkKind> SinkKindOf(const platform::Context&, const std::string& device) {
    return SinkKind{.postVolume = false, .why = {}, .sink = device};
  }
  // Starts a watch of the server's change events, or says why there is none. A
  // backend without events is polled.
  virtual platform::Result<std::unique_ptr<ChangeWatch>> Watch(const platform::Context&) {
    return platform::Error("no change events", platform::ErrorKind::NotFound);
  }
};

}  // namespace osvol
