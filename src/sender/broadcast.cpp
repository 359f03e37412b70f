/*
 * Feeds one capture to several phones from a single pump thread. Join queues a phone under mu_ and
 * starts the pump if none runs; the pump moves queued phones into listening_, which it alone
 * touches, and runs captures that come back through SendReady for each batch of packets. How a
 * capture ended decides whether the phones are let go or kept for another try.
 */
#include "sender/broadcast.h"

#include <algorithm>
#include <utility>

#include "platform/core/backoff.h"
#include "platform/text/format.h"
#include "platform/core/log.h"
#include "sender/packet_ring.h"
#include "sender/wifi/phone_tenure.h"

namespace sender {
namespace {

// What the outlet answers once the last phone left: the capture stops.
constexpr std::string_view NoneListens = "no phone listens";

bool IsNoneListens(const platform::Status& st) { return !st.ok() && st.error().Message() == NoneListens; }

}  // namespace

Broadcast::Broadcast(const platform::Context& ctx, int64_t framesPer, const gain::Control& vol,
                     std::function<platform::Result<std::string>(const platform::Context&)> device, CaptureDevice* recapture)
    : ctx_(platform::Context::WithCancel(ctx)),
      framesPer_(framesPer),
      vol_(vol),
      device_(std::move(device)),
      recapture_(recapture) {}

// The thread is moved out under mu_ but joined without it, since the pump needs mu_ in TakeJoins
// to finish.
Broadcast::~Broadcast() {
  ctx_->Cancel();
  std::unique_lock lock(mu_);
  std::thread pump = std::move(pump_);
  lock.unlock();
  if (pump.joinable()) pump.join();
  // Joins made as the run ended.
  for (Listener& l : joined_) l.ended(ctx_->Err());
}

void Broadcast::Join(std::unique_ptr<Transport> out, std::string phone, Ended ended) {
  auto feed = std::make_unique<Feed>(*out, framesPer_, phone);
  std::lock_guard lock(mu_);
  joined_.push_back({std::move(out), std::move(feed), std::move(phone), std::move(ended)});
  joinsWaiting_ = true;
  if (running_) return;
  // The last pump has stopped, or is about to return: a new one takes over.
  if (pump_.joinable()) pump_.join();
  // Joining the old pump while holding mu_ cannot deadlock: running_ is false, so it has already
  // made its last use of the lock.
  running_ = true;
  pump_ = std::thread([this] { Pump(); });
}

bool Broadcast::TakeJoins() {
  std::lock_guard lock(mu_);
  for (Listener& l : joined_) listening_.push_back(std::move(l));
  joined_.clear();
  joinsWaiting_ = false;
  // Cleared under the lock that Join holds while queueing, so a phone is either seen here or finds
  // running_ false and starts a new pump.
  if (listening_.empty()) running_ = false;
  return running_;
}

void Broadcast::Pump() {
  platform::Backoff pauses(PhoneTenure::FirstTryPause, PhoneTenure::LastTryPause);
  while (TakeJoins()) {
    if (ctx_->Done()) {
      EndAll(ctx_->Err());
      continue;
    }
    sounded_ = false;
    // No source to capture now fails as a capture that cannot start does.
    auto device = device_(*ctx_);
    platform::Status ended =
        device.ok() ? pumpTo(*ctx_, device.value(), framesPer_, *this, recapture_) : platform::Status(device.error());
    // Back to TakeJoins: a phone that joined meanwhile gets a new capture, otherwise the pump
    // stops.
    if (IsNoneListens(ended)) continue;
    if (ctx_->Done()) {
      EndAll(ctx_->Err());
      continue;
    }
    if (!Outage(ended)) {
      EndAll(ended);
      continue;
    }
    // The sound server may be restarting: the phones keep their streams, and hear
    // nothing until the capture gives sound again.
    if (!outage_) {
      outage_ = true;
      pauses.Reset();
      platform::Log("stream error: {}", ended.error().Message());
      platform::Log("trying the capture again (every {} to {}); every phone keeps its stream",
                    platform::FormatDuration(pauses.First()), platform::FormatDuration(pauses.Last()));
    }
    platform::Sleep(*ctx_, pauses.Next());
  }
}

bool Broadcast::Outage(const platform::Status& why) const {
  if (why.ok() || !why.error().Is(platform::ErrorKind::Capture)) return false;
  // sounded_ is reset before each try, so outage_ carries the verdict across tries that stay
  // silent. A capture that fails before any sound ends its phones instead.
  return sounded_ || outage_;
}

platform::Status Broadcast::SendReady(PacketRing& ring, size_t ready) {
  // Spares the lock when nobody has joined; a join missed here is picked up with a later batch.
  if (joinsWaiting_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(mu_);
    for (Listener& l : joined_) listening_.push_back(std::move(l));
    joined_.clear();
    joinsWaiting_ = false;
  }
  if (!sounded_ && !listening_.empty()) {
    sounded_ = true;
    if (outage_) {
      outage_ = false;
      platform::Log("sound is back; the phones' streams go on");
    }
  }
  // Scaled once for every phone.
  for (size_t i = 0; i < ready; ++i) vol_.Apply(ring.Packet(i).subspan(proto::HeaderSize));
  // i advances only after a successful send, because erasing a phone moves the next one into its
  // place.
  for (size_t i = 0; i < listening_.size();) {
    Listener& l = listening_[i];
    platform::Status st = l.feed->Send(ring, ready, nullptr);
    if (st.ok()) {
      ++i;
      continue;
    }
    if (st.error().IsCanceled()) return st;
    l.ended(l.out->EndOf(std::move(st)));
    listening_.erase(listening_.begin() + std::ptrdiff_t(i));
  }
  // Released only after the last phone, as all feeds send from the same packets.
  ring.release(ready);
  if (listening_.empty()) return platform::Error(std::string(NoneListens));
  return {};
}

void Broadcast::EndAll(const platform::Status& why) {
  std::vector<Listener> gone = std::move(listening_);
  listening_.clear();
  // Otherwise a later phone whose capture never starts would be kept waiting instead of being
  // told.
  outage_ = false;
  for (Listener& l : gone) l.ended(l.out->EndOf(why));
}

}  // namespace sender
