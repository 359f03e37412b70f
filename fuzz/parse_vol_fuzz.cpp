// Feeds arbitrary text to the keyboard number reader, to the two pactl answer
// readers and to the reader of pactl's event lines. Checks the properties that must
// hold for any input.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "osvol/pactl_backend.h"
#include "osvol/pactl_events.h"
#include "sender/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto v = sender::parseVol(in);
  // A number needs at least one digit or an infinity or not-a-number word.
  if (v.ok() && in.find_first_of("0123456789iInN") == std::string_view::npos) std::abort();

  // Only a "yes" in some letter case makes a mute answer.
  bool muted = osvol::MuteAnswerSaysYes(in);
  if (muted && size < 3) std::abort();

  auto percent = osvol::AveragePercent(in);
  if (percent) {
    // A mean of non-negative 64-bit values, found only where a percent sign is.
    if (!(*percent >= 0) || !std::isfinite(*percent) || *percent > 9.3e18) std::abort();
    if (in.find('%') == std::string_view::npos) std::abort();
  }

  // An event is one line of the fixed form; a client's never asks for a reading, or
  // the follower would feed on the clients of its own readings.
  if (auto ev = osvol::ParseEventLine(in)) {
    if (!in.starts_with("Event '") || in.find('\n') != std::string_view::npos) std::abort();
    if (ev->facility.empty() || in.find(ev->facility) == std::string_view::npos) std::abort();
    for (char c : ev->facility) {
      if (!((c >= 'a' && c <= 'z') || c == '-')) std::abort();
    }
    if (ev->facility == "client" && osvol::EffectOf(*ev) != osvol::EventEffect::None) std::abort();
  }
  return 0;
}
