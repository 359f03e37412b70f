#pragma once
// The audio packet: "OCAU", a big-endian sequence number, then raw PCM
// (signed 16-bit little-endian, 48000 frames a second, 2 channels interleaved).
// Over TCP each packet follows a 2-byte big-endian length.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace proto {

inline constexpr int SampleRate = 48000;
inline constexpr int Channels = 2;
inline constexpr int BytesPerSample = 2;
inline constexpr size_t HeaderSize = 8;
inline constexpr std::array<uint8_t, 4> Magic{'O', 'C', 'A', 'U'};

inline constexpr uint16_t DefaultControlPort = 45678;
inline constexpr uint16_t USBPort = 45679;

// The longest packet a TCP frame can carry: its length must fit the 2-byte prefix.
inline constexpr size_t MaxFrame = 65535;

// Writes the header into the first HeaderSize bytes of buf; the payload after it is
// not touched. A buffer shorter than the header is left alone.
void Encode(std::span<uint8_t> buf, uint32_t seq);

// The 2-byte big-endian length that goes before a packet on a TCP stream.
inline void PutFrameLength(uint8_t out[2], uint16_t len) {
  out[0] = static_cast<uint8_t>(len >> 8);
  out[1] = static_cast<uint8_t>(len);
}

}  // namespace proto
