#include "sender/feed.h"

#include <algorithm>
#include <utility>

#include "platform/text/format.h"
#include "platform/core/log.h"
#include "proto/packet.h"

namespace sender {

Feed::Feed(Transport& out, int64_t framesPer, std::string phone)
    : out_(out),
      framesPer_(framesPer),
      label_(phone.empty() ? std::string(out.label()) : fmt::format("{} {}", out.label(), phone)),
      phone_(std::move(phone)),
      endsOnFailure_(out.EndsOnSendFailure()) {}

// As many as the transport has room for are built and sent.
platform::Status Feed::Send(PacketRing& ring, size_t ready, const gain::Control* vol) {
  Transport::Room room = out_.RoomFor(ready);
  if (!room.failure.ok()) {
    if (room.failure.error().IsCanceled()) return room.failure.error();
    return out_.SendFailed(room.failure.error());
  }
  // The oldest go when there is no room for all.
  const size_t skip = ready - room.count;
  framesDropped_ += int64_t(skip) * framesPer_;
  const size_t keep = room.count;
  BuildBatch(ring, skip, keep, vol);

  Clock::time_point now{};
  if (platform::Status st = SendBatch(keep, static_cast<int64_t>(ring.PacketSize()), now); !st.ok()) return st;
  if (auto gone = out_.Verdict(nullptr, now)) return std::move(*gone);
  return {};
}

// The volume (when asked) and the header in place, each packet named in the batch.
void Feed::BuildBatch(PacketRing& ring, size_t skip, size_t keep, const gain::Control* vol) {
  for (size_t i = 0; i < keep; ++i) {
    std::span<uint8_t> pkt = ring.Packet(skip + i);
    if (vol) vol->Apply(pkt.subspan(proto::HeaderSize));
    proto::Encode(pkt, seq_ + static_cast<uint32_t>(i));
    batch_[i] = {pkt.data(), pkt.size()};
  }
}

// Every packet counts as built whether or not its send succeeds; a failed one is
// lost and the rest of the batch is tried again.
platform::Status Feed::SendBatch(size_t keep, int64_t size, Clock::time_point& now) {
  size_t done = 0;
  while (done < keep) {
    Transport::Sent sent = out_.send({batch_ + done, keep - done});
    now = Clock::now();
    CountSent(sent.count, size, now);
    done += sent.count;
    if (done == keep) break;
    if (sent.failure.ok()) {
      // Dropped by the transport, which has said why: lost, without a line here.
      const size_t dropped = std::max<size_t>(1, std::min(sent.dropped, keep - done));
      seq_ += static_cast<uint32_t>(dropped);
      done += dropped;
      continue;
    }
    ++seq_;
    ++done;
    if (endsOnFailure_) return out_.SendFailed(sent.failure.error());
    if (auto gone = out_.Verdict(&sent.failure.error(), now)) return std::move(*gone);
    if (Due(now, std::chrono::seconds(1))) {
      if (phone_.empty()) {
        platform::Log("send error (continuing): {}", sent.failure.error().Message());
      } else {
        platform::Log("send error to {} (continuing): {}", phone_, sent.failure.error().Message());
      }
      lastLog_ = now;
    }
  }
  return {};
}

// The sent packets counted, with a line every 5 s.
void Feed::CountSent(size_t count, int64_t size, Clock::time_point now) {
  for (size_t i = 0; i < count; ++i) {
    ++seq_;
    bytesSent_ += size;
    if (Due(now, std::chrono::seconds(5))) {
      if (framesDropped_ == 0) {
        platform::Log("streaming [{}]: seq={}, {} MiB sent", label_, seq_,
                      platform::Fixed(double(bytesSent_) / 1048576.0, 1));
      } else {
        platform::Log("streaming [{}]: seq={}, {} MiB sent, {} s of sound dropped while the phone was not reading",
                      label_, seq_, platform::Fixed(double(bytesSent_) / 1048576.0, 1),
                      platform::Fixed(double(framesDropped_) / proto::SampleRate, 1));
      }
      lastLog_ = now;
    }
  }
}

}  // namespace sender
