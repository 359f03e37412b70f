// Feeds arbitrary text to the keyboard number reader and to the two pactl answer
// readers. Checks the properties that must hold for any input.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "osvol/pactl_backend.h"
#include "sender/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto v = sender::parseVol(in);
  // A number needs at least one digit or an infinity or not-a-number word.
  if (v.ok() && in.find_first_of("0123456789iInN") == std::string_view::npos) std::abort();

  // Only a "yes" in some letter case makes a mute answer.
  bool muted = osvol::muteAnswerSaysYes(in);
  if (muted && size < 3) std::abort();

  auto percent = osvol::averagePercent(in);
  if (percent) {
    // A mean of non-negative 64-bit values, found only where a percent sign is.
    if (!(*percent >= 0) || !std::isfinite(*percent) || *percent > 9.3e18) std::abort();
    if (in.find('%') == std::string_view::npos) std::abort();
  }
  return 0;
}
