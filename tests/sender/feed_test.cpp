#include "sender/feed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "proto/packet.h"

namespace sender {
namespace {

// A transport that keeps a copy of every packet it is handed, as the wire would.
class Recorder final : public Transport {
 public:
  std::string_view label() const override { return "udp"; }
  bool EndsOnSendFailure() const override { return endsOnFailure; }
  Sent send(std::span<const iovec> packets) override {
    size_t i = 0;
    for (; i < packets.size(); ++i) {
      if (failAt && sent.size() == *failAt) {
        failAt.reset();
        return {i, platform::Error("write: connection refused")};
      }
      auto* p = static_cast<const uint8_t*>(packets[i].iov_base);
      sent.emplace_back(p, p + packets[i].iov_len);
    }
    return {i, {}};
  }
  Room RoomFor(size_t ready) override { return {room ? std::min(*room, ready) : ready, {}}; }
  // Words its verdicts and failures as the real transports do.
  std::optional<platform::Error> Verdict(const platform::Error* failure, std::chrono::steady_clock::time_point) override {
    if (failure || !lost) return std::nullopt;
    return platform::Error::Wrap("phone unreachable", *lost, platform::ErrorKind::PeerGone);
  }
  platform::Error SendFailed(platform::Error failure) const override {
    return platform::Error::Wrap("usb send", std::move(failure));
  }

  uint32_t Seq(size_t i) const { return *proto::DecodeHeader(sent[i]); }
  std::vector<uint8_t> Payload(size_t i) const { return {sent[i].begin() + proto::HeaderSize, sent[i].end()}; }

  std::vector<std::vector<uint8_t>> sent;
  std::optional<size_t> room;
  std::optional<size_t> failAt;  // the send that fails, counted over the whole run
  std::optional<platform::Error> lost;
  bool endsOnFailure = false;
};

// Fills n whole payloads of ring, each sample of packet k set to value(k).
size_t Capture(PacketRing& ring, size_t n, int16_t (*value)(size_t)) {
  auto targets = ring.ReadTargets();
  for (size_t k = 0; k < n; ++k) {
    auto* s = static_cast<int16_t*>(targets[k].iov_base);
    for (size_t j = 0; j < targets[k].iov_len / 2; ++j) s[j] = value(k);
  }
  return ring.Commit(n * ring.PayloadSize());
}

int16_t Thousands(size_t k) { return int16_t(1000 * (k + 1)); }

std::vector<uint8_t> Samples(size_t bytes, int16_t v) {
  std::vector<uint8_t> out(bytes);
  for (size_t j = 0; j < bytes / 2; ++j) std::memcpy(out.data() + 2 * j, &v, 2);
  return out;
}

// A broadcast's use: the payloads scaled once, then each feed writes its own
// header over the same packets just before its send.
TEST(Feed, EachFeedItsOwnSequenceOverTheSameSound) {
  auto made = PacketRing::New(4);
  ASSERT_TRUE(made.ok());
  PacketRing& ring = made.value();
  gain::Control half(0.5);
  Recorder first, second;
  Feed a(first, 4, "10.0.0.2:5000");
  Feed b(second, 4, "10.0.0.3:5000");

  // A round: how many packets, and whether b listens yet.
  const struct {
    size_t ready;
    bool withB;
  } rounds[] = {{1, false}, {2, false}, {3, true}, {1, true}};
  size_t total = 0;
  for (const auto& r : rounds) {
    size_t ready = Capture(ring, r.ready, [](size_t k) { return Thousands(k); });
    ASSERT_EQ(ready, r.ready);
    for (size_t i = 0; i < ready; ++i) half.Apply(ring.Packet(i).subspan(proto::HeaderSize));
    ASSERT_TRUE(a.Send(ring, ready, nullptr).ok());
    if (r.withB) {
      ASSERT_TRUE(b.Send(ring, ready, nullptr).ok());
    }
    ring.release(ready);
    total += ready;
  }
  ASSERT_EQ(first.sent.size(), total);
  ASSERT_EQ(second.sent.size(), 4u);
  for (size_t i = 0; i < first.sent.size(); ++i) EXPECT_EQ(first.Seq(i), i);
  for (size_t i = 0; i < second.sent.size(); ++i) EXPECT_EQ(second.Seq(i), i) << "b starts from 0";
  // The third round's packets reached both, scaled once: 1000 * (k+1) / 2.
  const size_t payload = ring.PayloadSize();
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(second.Payload(k), Samples(payload, int16_t(500 * (k + 1)))) << k;
    EXPECT_EQ(first.Payload(3 + k), second.Payload(k)) << k;
  }
  EXPECT_TRUE(a.Sent());
}

TEST(Feed, OneTransportScalesAsItSends) {
  auto made = PacketRing::New(2);
  ASSERT_TRUE(made.ok());
  gain::Control half(0.5);
  Recorder out;
  Feed feed(out, 2);
  EXPECT_FALSE(feed.Sent());
  size_t ready = Capture(made.value(), 1, Thousands);
  ASSERT_TRUE(feed.Send(made.value(), ready, &half).ok());
  EXPECT_EQ(out.Payload(0), Samples(made.value().PayloadSize(), 500));
}

// What a feed makes of its transport's answers.
TEST(Feed, RoomFailuresAndVerdicts) {
  const struct {
    const char* what;
    std::optional<size_t> room;
    std::optional<size_t> failAt;
    bool endsOnFailure;
    std::optional<platform::Error> lost;
    std::vector<uint32_t> seqs;  // what went out
    const char* error;           // empty: the feed goes on
  } cases[] = {
      {"all room", std::nullopt, std::nullopt, false, std::nullopt, {0, 1, 2}, ""},
      {"room for the newest one", 1, std::nullopt, false, std::nullopt, {0}, ""},
      {"no room", 0, std::nullopt, false, std::nullopt, {}, ""},
      {"a lost datagram takes its number", std::nullopt, 1, false, std::nullopt, {0, 2}, ""},
      {"a byte stream ends", std::nullopt, 1, true, std::nullopt, {0}, "usb send: write: connection refused"},
      {"the peer is gone", std::nullopt, std::nullopt, false, platform::Error("no answer"), {0, 1, 2},
       "phone unreachable: no answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = PacketRing::New(2);
    ASSERT_TRUE(made.ok());
    Recorder out;
    out.room = c.room;
    out.failAt = c.failAt;
    out.endsOnFailure = c.endsOnFailure;
    out.lost = c.lost;
    Feed feed(out, 2, "10.0.0.2:5000");
    size_t ready = Capture(made.value(), 3, Thousands);
    platform::Status st = feed.Send(made.value(), ready, nullptr);
    std::vector<uint32_t> seqs;
    for (size_t i = 0; i < out.sent.size(); ++i) seqs.push_back(out.Seq(i));
    EXPECT_EQ(seqs, c.seqs);
    if (*c.error == '\0') {
      EXPECT_TRUE(st.ok()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message(), c.error);
    }
    // The newest packets are the ones kept.
    if (c.room == 1u) {
      EXPECT_EQ(out.Payload(0), Samples(made.value().PayloadSize(), Thousands(2)));
    }
  }
}

}  // namespace
}  // namespace sender
