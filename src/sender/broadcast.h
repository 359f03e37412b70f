#pragma once
// Several phones from one capture: one pump thread owns the capture child and the
// phones that listen, each with a transport and a feed of its own (its sequence
// from 0, its counters, lines and verdicts). Each read of the capture is scaled
// once; each phone's header is written over the same packet just before its send,
// which returns before the next phone's header is written. The capture runs while
// at least one phone listens and stops with the last.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gain/control.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/wakeup.h"
#include "sender/capture_device.h"
#include "sender/feed.h"
#include "sender/stream.h"

namespace sender {

class Broadcast final : Outlet {
 public:
  // device: the capture device for a capture starting now, or an error of kind
  // Capture when there is none; recapture: starts the capture again when the device
  // returns, may be null.
  Broadcast(const platform::Context& ctx, int64_t framesPer, const gain::Control& vol,
            std::function<platform::Result<std::string>(const platform::Context&)> device, CaptureDevice* recapture);
  // Ends every stream and waits for the pump.
  ~Broadcast();
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // What a phone's stream ended with, told once on the pump's thread: it must not
  // block. The owner of the phone may be gone by then, so it holds what it needs.
  using Ended = std::function<void(platform::Status)>;
  // phone: the name its lines carry ("10.0.0.2:5000", a USB serial). Never waits:
  // the phone is taken in before the next packet goes out.
  void Join(std::unique_ptr<Transport> out, std::string phone, Ended ended);

 private:
  struct Listener {
    std::unique_ptr<Transport> out;
    std::unique_ptr<Feed> feed;  // refers to out; stays put when the list moves
    std::string phone;
    Ended ended;
  };

  void Pump();
  // The joins made meanwhile become listeners. False when none listens and none
  // joined: the pump stops (under the same lock Join looks at).
  bool TakeJoins();
  // Scales the ready packets once and sends them to each phone; a phone whose feed
  // failed leaves, told why. An error (NoneListens) once none is left.
  platform::Status SendReady(PacketRing& ring, size_t ready) override;
  // Tells each phone that its stream ended with why, and lets them go.
  void EndAll(const platform::Status& why);
  // Whether a capture that failed with why should be tried again with the phones
  // kept: sound went out since the last try began, or an outage runs already.
  bool Outage(const platform::Status& why) const;

  const platform::Ctx ctx_;  // ends the pump with the broadcast
  const int64_t framesPer_;
  const gain::Control& vol_;
  const std::function<platform::Result<std::string>(const platform::Context&)> device_;
  CaptureDevice* const recapture_;

  std::mutex mu_;
  std::vector<Listener> joined_;  // under mu_
  bool running_ = false;          // under mu_: the pump runs
  std::atomic<bool> joinsWaiting_{false};
  std::thread pump_;

  // The pump thread's own.
  std::vector<Listener> listening_;
  bool sounded_ = false;  // sound went out since the capture was started last
  bool outage_ = false;   // the capture failed after sound: tried again, phones kept
};

// The ends of an owner's phones, told by the pump and taken on the owner's thread,
// which polls Descriptor(). Held shared with the pump's callbacks, which may tell
// an end after the owner has gone.
template <typename Phone>
class EndsTold : public std::enable_shared_from_this<EndsTold<Phone>> {
 public:
  // The callback to join phone with.
  Broadcast::Ended For(Phone phone) {
    return [self = this->shared_from_this(), phone = std::move(phone)](platform::Status ended) {
      {
        std::lock_guard lock(self->mu_);
        self->ended_.emplace_back(phone, std::move(ended));
      }
      self->wakeup_.Notify();
    };
  }
  int Descriptor() const { return wakeup_.Descriptor(); }
  // The ends told since the last call.
  std::vector<std::pair<Phone, platform::Status>> Take() {
    wakeup_.Take();
    std::lock_guard lock(mu_);
    return std::exchange(ended_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<Phone, platform::Status>> ended_;  // under mu_
  platform::Wakeup wakeup_;
};

}  // namespace sender
