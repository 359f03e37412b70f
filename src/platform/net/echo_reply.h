#pragma once
// Whether an ICMP echo reply answers one of our own echo requests. The kernel gives
// a ping socket's identifier in sequence, and a host on the network sees it in the
// requests, so a reply that merely arrives proves nothing: each request carries a
// sequence number and a random value made fresh for it, and only a host that got
// the request can give both back.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace platform {

struct EchoRequest {
  // The random value: 16 bytes, which no one guesses within a probe's lifetime.
  static constexpr size_t PayloadSize = 16;
  static constexpr size_t HeaderSize = 8;  // type, code, checksum, identifier, sequence
  static constexpr size_t Size = HeaderSize + PayloadSize;

  uint16_t seq = 0;
  std::array<uint8_t, PayloadSize> payload{};
  std::chrono::steady_clock::time_point sentAt{};
  bool answered = false;  // a reply already counted for it; a copy of that reply counts no more
  bool sent = false;      // the slot holds a request

  // The request as a ping socket takes it: the kernel fills in the identifier and
  // the checksum.
  std::array<uint8_t, Size> Bytes() const;
};

// The request among sent that reply answers: an echo reply (type 0, code 0) of
// exactly one request's size, with its sequence number and random value, sent no
// longer than within before now and not answered yet. reply is the ICMP message as
// a ping socket gives it (header first, no IP header).
std::optional<size_t> MatchEchoReply(std::span<const uint8_t> reply, std::span<const EchoRequest> sent,
                                     std::chrono::steady_clock::time_point now,
                                     std::chrono::steady_clock::duration within);

}  // namespace platform
