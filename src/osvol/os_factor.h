#pragma once
// What the follower makes of a sink's state: the factor the phone plays at, and the
// line that tells the user.
//
// The one rule: for any slider position, the phone's level equals the speakers'
// level, on both kinds of sink. PulseAudio and PipeWire turn a slider at P percent
// into the amplitude factor (P / 100)³ (50 % is -18.06 dB), so:
//   - a sink whose monitor comes before its volume ("pre-volume", PipeWire's
//     default for every sink): the phone's factor is (P / 100)³ in Q8, 0 when muted;
//   - a sink whose monitor already carries its volume and mute ("post-volume",
//     PulseAudio's software sinks, PipeWire's with monitor.channel-volumes): 1.0.
// Q8 has no level between one step (-48 dB) and silence: a slider below 12.5 %
// makes the phone silent, and from there to 18 % it plays one step above silence.

#include <cstdint>
#include <string>

#include "osvol/reading.h"

namespace osvol {

// A reading as the follower passes it on.
struct Level {
  // The slider as the log shows it, in tenths of a percent truncated (0 when
  // muted, 1000 on a post-volume sink).
  int64_t tenths = 1000;
  // The desktop's factor in Q8, as the rule above gives it.
  int32_t q8 = 256;
  bool operator==(const Level&) const = default;
};

// The level of reading r of a pre-volume sink.
Level LevelOf(const Reading& r);
// The level of a post-volume sink, whatever its slider: the phone hears it
// through the monitor.
inline constexpr Level kPostVolume{};

// "OS volume: P% (effective phone volume E%)". Both numbers are in the slider's
// terms, as the desktop shows them: E is the user's factor (manualQ8) times the
// slider, held at 400 %, whatever the curve the phone's factor follows.
std::string OSVolumeLine(const Level& level, int32_t manualQ8);

}  // namespace osvol
