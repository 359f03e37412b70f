#pragma once
// The stream slot that the WiFi and USB loops share: at most `places` streams at a
// time (-phones), one by default.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace sender {

class StreamSlot {
 public:
  explicit StreamSlot(size_t places = 1) : places_(places) {}

  // Holds the slot until it is destroyed; movable, so a loop can keep it for the
  // length of a stream and give it back on every way out.
  class Lease {
   public:
    Lease(Lease&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (slot_) slot_->release();
    }

   private:
    friend class StreamSlot;
    explicit Lease(StreamSlot* slot) : slot_(slot) {}
    StreamSlot* slot_;
  };

  // A place, when one is free.
  std::optional<Lease> tryAcquire() {
    std::lock_guard lock(mu_);
    if (active_ == places_) {
      ++refusals_;
      return std::nullopt;
    }
    ++active_;
    return Lease(this);
  }

  // How many times the slot was found taken: a holder that sees the count grow
  // knows that a phone of the other path waits for it.
  uint64_t Refusals() {
    std::lock_guard lock(mu_);
    return refusals_;
  }

 private:
  void release() {
    std::lock_guard lock(mu_);
    --active_;
  }
  const size_t places_;
  std::mutex mu_;
  size_t active_ = 0;
  uint64_t refusals_ = 0;
};

}  // namespace sender
