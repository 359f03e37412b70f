/*
 * Decides under one mutex whether a keyed line may pass, judging by when that key last passed.
 */
#include "platform/core/log_limit.h"

#include <algorithm>

namespace platform {

bool LogLimiter::Allow(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::string k(key);
  if (auto it = last_.find(k); it != last_.end()) {
    // A refusal leaves the stored time alone, so a key hit constantly still passes once per
    // period.
    if (now - it->second < period_) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= maxKeys_) {
    auto oldest = std::min_element(last_.begin(), last_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    last_.erase(oldest);
  }
  last_.emplace(std::move(k), now);
  return true;
}

}  // namespace platform
