#pragma once
// The one stream slot that the WiFi and USB loops share: at most one stream at a time.

#include <mutex>

namespace sender {

class StreamSlot {
 public:
  // True when the caller has just taken the slot.
  bool tryAcquire() {
    std::lock_guard lock(mu_);
    if (active_) return false;
    active_ = true;
    return true;
  }
  void release() {
    std::lock_guard lock(mu_);
    active_ = false;
  }

 private:
  std::mutex mu_;
  bool active_ = false;
};

}  // namespace sender
