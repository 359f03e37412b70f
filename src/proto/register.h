#pragma once
// The register datagram a phone sends to the control port: "OCRG", a version byte
// (not checked), and the big-endian UDP port on which it wants the audio.
// Bytes after the first RegisterSize are ignored.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/core/error.h"

namespace proto {

inline constexpr std::array<uint8_t, 4> RegisterMagic{'O', 'C', 'R', 'G'};
inline constexpr size_t RegisterSize = 7;
inline constexpr uint8_t RegisterVersion = 1;

// "orvalcast: malformed register packet": a datagram with the magic but too short.
const platform::Error& ErrBadRegister();

// True when pkt starts with RegisterMagic.
bool IsRegister(std::span<const uint8_t> pkt);

// The audio port of a datagram for which IsRegister holds; ErrBadRegister when it is
// shorter than RegisterSize.
platform::Result<uint16_t> DecodeRegister(std::span<const uint8_t> pkt);

// The datagram a phone sends to ask for audio on port.
std::array<uint8_t, RegisterSize> EncodeRegister(uint16_t port);

}  // namespace proto
