/*
 * Checks the bytes of an echo request and how a reply is matched to one of several outstanding
 * requests. Most table rows take a genuine reply and change one thing, and the match must give the
 * request's index in the list or nothing. The current time is passed in, so ages are exact and
 * nothing sleeps.
 */
#include "platform/net/echo_reply.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The payload is the fill byte 15 times, then the low byte of the sequence, so it differs between
// requests in both places.
EchoRequest Request(uint16_t seq, uint8_t fill, Clock::time_point sentAt) {
  EchoRequest r;
  r.seq = seq;
  r.payload.fill(fill);
  r.payload[15] = static_cast<uint8_t>(seq);
  r.sentAt = sentAt;
  r.sent = true;
  return r;
}

// The reply a host that got r gives back: type 0, any identifier and checksum.
std::vector<uint8_t> ReplyTo(const EchoRequest& r) {
  // Sequence (bytes 6 and 7) and payload (byte 8 on) stay as sent, since they tell which request
  // is answered. The identifier is changed because a match must not depend on it.
  auto bytes = r.Bytes();
  std::vector<uint8_t> out(bytes.begin(), bytes.end());
  out[0] = 0;
  out[2] = 0x5a;  // checksum, checked by the kernel
  out[4] = 0x12;  // identifier, the kernel's
  out[5] = 0x34;
  return out;
}

TEST(EchoRequest, BytesAreAnEchoRequestWithSequenceAndValue) {
  // The two sequence bytes differ, so a swapped byte order would show: 0x0102 must go out as 01,
  // then 02.
  const EchoRequest r = Request(0x0102, 0xab, Clock::time_point{});
  const auto b = r.Bytes();
  // 8 header bytes and 16 of payload. The assert stops the test before the indexing below could
  // run past the end.
  ASSERT_EQ(b.size(), 24u);
  EXPECT_EQ(b[0], 8);  // echo request
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[6], 0x01);
  EXPECT_EQ(b[7], 0x02);
  EXPECT_EQ(b[8], 0xab);
  EXPECT_EQ(b[23], 0x02);
}

TEST(MatchEchoReply, Table) {
  const Clock::time_point now = Clock::time_point{} + 100s;
  // Three requests outstanding: seq 7 sent 2.5 s ago, 8 sent 1.5 s ago, 9 just now.
  std::vector<EchoRequest> sent = {Request(7, 0x11, now - 2500ms), Request(8, 0x22, now - 1500ms),
                                   Request(9, 0x33, now - 10ms)};
  // At 200 ms it is well within the 2 s window, so only the answered flag can rule it out.
  EchoRequest answered = Request(6, 0x44, now - 200ms);
  answered.answered = true;
  sent.push_back(answered);
  sent.push_back(EchoRequest{});  // an empty slot: seq 0, payload zero

  // Takes the reply by value, so each row changes its own copy.
  auto with = [](std::vector<uint8_t> b, auto&& change) {
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    std::optional<size_t> want;
  };
  // Changing byte 7 to 8 names another request that is outstanding and recent, so sequence and
  // payload must both fit the same request.
  const Case cases[] = {
      {"the last request's reply", ReplyTo(sent[2]), 2},
      {"an earlier request, still within the window", ReplyTo(sent[1]), 1},
      {"a request sent too long ago", ReplyTo(sent[0]), std::nullopt},
      {"a request already answered", ReplyTo(sent[3]), std::nullopt},
      {"right payload, wrong sequence", with(ReplyTo(sent[2]), [](auto& b) { b[7] = 8; }), std::nullopt},
      {"right sequence, one payload byte off", with(ReplyTo(sent[2]), [](auto& b) { b[12] ^= 1; }), std::nullopt},
      {"right sequence, another request's payload",
       with(ReplyTo(sent[2]),
            [&](auto& b) { std::copy(sent[1].payload.begin(), sent[1].payload.end(), b.begin() + 8); }),
       std::nullopt},
      {"right sequence, no payload", with(ReplyTo(sent[2]), [](auto& b) { b.resize(8); }), std::nullopt},
      {"short reply", with(ReplyTo(sent[2]), [](auto& b) { b.resize(23); }), std::nullopt},
      {"longer reply", with(ReplyTo(sent[2]), [](auto& b) { b.push_back(0); }), std::nullopt},
      {"empty", {}, std::nullopt},
      {"our own request looped back", with(ReplyTo(sent[2]), [](auto& b) { b[0] = 8; }), std::nullopt},
      {"an ICMP error of another type", with(ReplyTo(sent[2]), [](auto& b) { b[0] = 3; }), std::nullopt},
      {"a reply with a code", with(ReplyTo(sent[2]), [](auto& b) { b[1] = 1; }), std::nullopt},
      {"an all-zero reply does not match an empty slot", std::vector<uint8_t>(24, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchEchoReply(c.reply, sent, now, 2s), c.want);
  }
}

}  // namespace
}  // namespace platform
