/*
 * Builds the bytes of an ICMP echo request and finds which sent request a reply answers, both by
 * the same layout. Matching changes nothing: the caller marks the returned index as answered, or a
 * copy of the reply would match again.
 */
#include "platform/net/echo_reply.h"

#include <algorithm>

namespace platform {
namespace {

constexpr uint8_t EchoRequestType = 8;
constexpr uint8_t EchoReplyType = 0;

}  // namespace

std::array<uint8_t, EchoRequest::Size> EchoRequest::Bytes() const {
  std::array<uint8_t, Size> out{};
  out[0] = EchoRequestType;
  // High byte first: 0x0102 is stored as 1, 2, and MatchEchoReply joins them again.
  out[6] = static_cast<uint8_t>(seq >> 8);
  out[7] = static_cast<uint8_t>(seq);
  std::copy(payload.begin(), payload.end(), out.begin() + HeaderSize);
  return out;
}

std::optional<size_t> MatchEchoReply(std::span<const uint8_t> reply, std::span<const EchoRequest> sent,
                                     std::chrono::steady_clock::time_point now,
                                     std::chrono::steady_clock::duration within) {
  // A reply gives the request back whole: a longer or shorter one is not its answer.
  if (reply.size() != EchoRequest::Size || reply[0] != EchoReplyType || reply[1] != 0) return std::nullopt;
  const uint16_t seq = static_cast<uint16_t>(reply[6] << 8 | reply[7]);
  const auto payload = reply.subspan(EchoRequest::HeaderSize);
  for (size_t i = 0; i < sent.size(); ++i) {
    const EchoRequest& r = sent[i];
    // An age of exactly within still counts. The sent flag keeps an unused slot from matching with
    // its zero values.
    if (!r.sent || r.answered || r.seq != seq || now - r.sentAt > within) continue;
    if (std::equal(payload.begin(), payload.end(), r.payload.begin())) return i;
  }
  return std::nullopt;
}

}  // namespace platform
