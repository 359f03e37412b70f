/*
 * Answers with the device list from a running watch, or from a fresh adb devices run when there is
 * none. Current starts a due watch and drains it; WaitChange sleeps on the same watch and may set
 * askAdb_, which makes the next Current ask adb devices. FallBack is the one way back to polling.
 * Nothing here locks, so both calls belong on one thread.
 */
#include "usb/device_feed.h"

#include <poll.h>

#include <algorithm>

#include <fmt/format.h>

#include "usb/adb.h"
#include "usb/device_list.h"
#include "usb/device_notes.h"

namespace usb {

using std::chrono::duration_cast;

namespace {

bool HasUnreadyDevice(std::string_view list) {
  for (const ListedDevice& d : ClassifyDevices(list)) {
    if (d.state != DeviceState::Ready) return true;
  }
  return false;
}

}  // namespace

// Blocks until the first list arrives, the watch fails, ctx ends or FirstListBound runs out.
void DeviceFeed::StartIfDue(const platform::Context& ctx) {
  if (watch_ || ctx.Done() || !policy_.RetryDue(Clock::now())) return;
  auto watch = DeviceWatch::Start(ctx);
  if (!watch.ok()) {
    FallBack(watch.error());
    return;
  }
  watch_.emplace(std::move(watch.value()));
  const Clock::time_point started = Clock::now();
  policy_.Started(started);
  latest_.reset();
  // The first list shows whether this adb can watch at all.
  pollfd p{watch_->Descriptor(), POLLIN, 0};
  const auto deadline = started + FirstListBound;
  while (!latest_) {
    auto left = deadline - Clock::now();
    if (left <= platform::Duration::zero()) {
      FallBack(platform::Error(fmt::format("adb track-devices: no device list within {}s",
                                           duration_cast<std::chrono::seconds>(FirstListBound).count()),
                               platform::ErrorKind::Timeout));
      return;
    }
    platform::WaitResult w = platform::WaitAny(ctx, {&p, 1}, left);
    // The watch stays, still without a list, so Current goes on to adb devices.
    if (w == platform::WaitResult::Canceled) return;
    if (w == platform::WaitResult::Error) {
      FallBack(platform::Error("adb track-devices: poll failed"));
      return;
    }
    if (!Drain()) return;
  }
}

bool DeviceFeed::Drain() {
  auto news = watch_->Read();
  if (!news.ok()) {
    FallBack(news.error());
    return false;
  }
  if (news.value()) {
    // Only a different list withdraws the request; the same text printed again leaves it standing.
    if (latest_ != news.value()) askAdb_ = false;
    latest_ = std::move(*news.value());
    if (policy_.Proven()) notes_.push_back(WatchResumedNote());
  }
  return true;
}

// Clears all that came from the watch together, so no old list outlives it. The note is added only
// when the policy asks for one.
void DeviceFeed::FallBack(const platform::Error& why) {
  watch_.reset();
  latest_.reset();
  askAdb_ = false;
  if (policy_.Failed(Clock::now())) notes_.push_back(WatchFellBackNote(why, poll_));
}

platform::Result<DeviceFeed::List> DeviceFeed::Current(const platform::Context& ctx) {
  StartIfDue(ctx);
  // Drain may fall back and empty latest_; the same call then answers through adb devices below.
  if (watch_ && Drain() && latest_) {
    if (!askAdb_) return List{*latest_, !HasUnreadyDevice(*latest_)};
    auto asked = Devices(ctx);
    // The check failed but the watch still works, so its list is given, marked as not exact.
    if (!asked.ok()) return List{*latest_, false};
    return List{std::move(asked.value()), true};
  }
  auto asked = Devices(ctx);
  if (!asked.ok()) return asked.error();
  return List{std::move(asked.value()), true};
}

void DeviceFeed::WaitChange(const platform::Context& ctx) {
  if (!watch_) {
    platform::Sleep(ctx, poll_);
    return;
  }
  pollfd p{watch_->Descriptor(), POLLIN, 0};
  const std::string before = latest_.value_or("");
  // A list that names a device which is not ready is checked with adb devices
  // once it has stood for a poll period; any other list is waited on without a limit.
  const bool unready = HasUnreadyDevice(before);
  const auto deadline = Clock::now() + poll_;
  // Drain can drop the watch that p was filled from, so watch_ is tested before each wait.
  while (watch_ && latest_.value_or("") == before) {
    platform::Duration left(-1);
    // A negative wait means no limit, so a deadline already passed is raised to zero.
    if (unready) left = std::max<platform::Duration>(deadline - Clock::now(), platform::Duration::zero());
    platform::WaitResult w = platform::WaitAny(ctx, {&p, 1}, left);
    if (w == platform::WaitResult::Canceled) return;
    if (w == platform::WaitResult::Timeout) {
      askAdb_ = true;
      return;
    }
    if (w == platform::WaitResult::Error) {
      FallBack(platform::Error("adb track-devices: poll failed"));
      return;
    }
    Drain();
  }
}

}  // namespace usb
