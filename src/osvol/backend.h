#pragma once
// A source of sink volume readings.

#include <optional>
#include <string>

#include "osvol/reading.h"
#include "platform/context.h"

namespace osvol {

class Backend {
 public:
  virtual ~Backend() = default;
  // Whether the backend can be used on this system.
  virtual bool available(const platform::Context& ctx) = 0;
  // The backend's name, for log lines.
  virtual std::string name() const = 0;
  // One reading of the sink named device (empty: the default sink), or nullopt
  // when none could be had.
  virtual std::optional<Reading> read(const platform::Context& ctx, const std::string& device) = 0;
};

}  // namespace osvol
