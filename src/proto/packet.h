#pragma once
// The audio packet: "OCAU", a big-endian sequence number, then raw PCM
// (signed 16-bit little-endian, 48000 frames a second, 2 channels interleaved).
// Over TCP each packet follows a 2-byte big-endian length.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace proto {

inline constexpr int SampleRate = 48000;
inline constexpr int Channels = 2;
inline constexpr int BytesPerSample = 2;
inline constexpr size_t HeaderSize = 8;
// Bytes of one frame: one sample for each channel.
inline constexpr size_t FrameSize = Channels * BytesPerSample;
inline constexpr std::array<uint8_t, 4> Magic{'O', 'C', 'A', 'U'};

inline constexpr uint16_t DefaultControlPort = 45678;
inline constexpr uint16_t USBPort = 45679;

// The longest packet a TCP frame can carry: its length must fit the 2-byte prefix.
inline constexpr size_t MaxFrame = 65535;

// Writes the header into the first HeaderSize bytes of buf; the payload after it is
// not touched. A buffer shorter than the header is left alone.
void Encode(std::span<uint8_t> buf, uint32_t seq);

// The sequence number of a packet: none when it is shorter than the header or does
// not start with Magic. The payload is everything after HeaderSize.
std::optional<uint32_t> DecodeHeader(std::span<const uint8_t> packet);

// The size of a packet that carries framesPer frames.
constexpr size_t PacketSize(size_t framesPer) { return HeaderSize + framesPer * FrameSize; }

// The length in front of a TCP frame.
inline uint16_t FrameLength(const uint8_t in[2]) { return static_cast<uint16_t>((in[0] << 8) | in[1]); }

// The 2-byte big-endian length that goes before a packet on a TCP stream.
inline void PutFrameLength(uint8_t out[2], uint16_t len) {
  out[0] = static_cast<uint8_t>(len >> 8);
  out[1] = static_cast<uint8_t>(len);
}

}  // namespace proto
