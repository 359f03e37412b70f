#pragma once
// The audio packet: "OCAU", a big-endian sequence number, then raw PCM
// (signed 16-bit little-endian, 48000 frames a second, 2 channels interleaved).
// Over TCP each packet follows its length (proto/frame.h).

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

// Writes the header into the first HeaderSize bytes of buf; the payload after it is
// not touched. A buffer shorter than the header is left alone.
void Encode(std::span<uint8_t> buf, uint32_t seq);

// The sequence number of a packet: none when it is shorter than the header or does
// not start with Magic. The payload is everything after HeaderSize.
std::optional<uint32_t> DecodeHeader(std::span<const uint8_t> packet);

// The size of a packet that carries framesPer frames.
constexpr size_t PacketSize(size_t framesPer) { return HeaderSize + framesPer * FrameSize; }

}  // namespace proto
