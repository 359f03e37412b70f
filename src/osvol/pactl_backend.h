#pragma once
// Sink volume and mute through the `pactl` tool of PulseAudio and PipeWire.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "osvol/backend.h"

namespace osvol {

class pactlBackend final : public backend {
 public:
  bool available(const platform::Context& ctx) override;
  std::string name() const override { return "pactl"; }
  platform::Result<Reading> read(const platform::Context& ctx, const std::string& device) override;
  // `pactl info` and `pactl list sinks`.
  platform::Result<SinkKind> SinkKindOf(const platform::Context& ctx, const std::string& device) override;
  // `pactl subscribe`.
  platform::Result<std::unique_ptr<ChangeWatch>> Watch(const platform::Context& ctx) override;
};

// The pactl sink selector for device: device itself, or the default sink when it is
// empty.
std::string target(const std::string& device);

// Whether a `pactl get-sink-mute` answer says the sink is muted: "yes" anywhere, in
// any letter case.
bool MuteAnswerSaysYes(std::string_view answer);

// The mean of every "<digits>%" group in a `pactl get-sink-volume` answer (one per
// channel, and every one counts alike), or nullopt when there is none. Groups too
// large for a signed 64-bit integer are left out.
std::optional<double> AveragePercent(std::string_view answer);

}  // namespace osvol
