/*
 * Words the log lines about USB devices and decides when one is new enough to say. DevicePicture
 * compares each device list with what it kept from the one before, and ForwardFailure writes into
 * that same memory so that a later Update does not repeat its advice. FailureNotes keeps separate
 * per-serial memories of failure causes and hints, which Retain prunes against the current list.
 */
#include "usb/device_notes.h"

#include <fmt/format.h>

#include <chrono>

namespace usb {

namespace {

// Carries no "USB: " prefix: ExplainState adds it, while ForwardFailure hands out the bare text.
std::string OfflineAdvice(std::string_view serial) {
  return fmt::format("device {} is offline — replug the cable or restart adb (adb kill-server)", serial);
}

}  // namespace

std::string ExplainState(const ListedDevice& d) {
  switch (d.state) {
    case DeviceState::Ready:
      return {};
    case DeviceState::Unauthorized:
      return fmt::format("USB: device {} is unauthorized — unlock the phone and accept \"Allow USB debugging\"",
                         d.serial);
    case DeviceState::Offline:
      return "USB: " + OfflineAdvice(d.serial);
    case DeviceState::NoPermissions:
      return fmt::format("USB: device {} has no permissions — add a udev rule for it (see the README), then replug",
                         d.serial);
    case DeviceState::BootMode:
      return fmt::format("USB: device {} is in {} mode — restart it into Android", d.serial, d.stateWord);
    case DeviceState::Other:
      break;
  }
  return fmt::format("USB: device {} is {}, not ready — waiting until adb lists it as \"device\"", d.serial,
                     d.stateWord);
}

std::string WatchFellBackNote(const platform::Error& why, platform::Duration poll) {
  return fmt::format("USB: {}; asking adb devices every {:g} s", why.Message(),
                     std::chrono::duration<double>(poll).count());
}

std::string WatchResumedNote() { return "USB: watching adb for device changes again"; }

std::string DeviceLeftNote(std::string_view serial) {
  return fmt::format("USB: device {} left adb's list — unplugged, or adb restarted", serial);
}

std::vector<std::string> DevicePicture::Update(const std::vector<ListedDevice>& devices) {
  std::vector<std::string> lines;
  std::map<std::string, std::string> notReady;
  std::vector<std::string> ready;
  std::set<std::string> listed;
  for (const ListedDevice& d : devices) {
    listed.insert(d.serial);
    if (d.state == DeviceState::Ready) {
      ready.push_back(d.serial);
      continue;
    }
    if (!notReady.emplace(d.serial, d.stateWord).second) continue;  // listed twice: said once
    // The word is compared, not the state, so a move from recovery to sideload is said again
    // though both are BootMode.
    auto was = notReady_.find(d.serial);
    if (was == notReady_.end() || was->second != d.stateWord) lines.push_back(ExplainState(d));
  }
  for (const std::string& serial : listed_) {
    if (!listed.contains(serial)) lines.push_back(DeviceLeftNote(serial));
  }
  // The vectors compare in list order: the same serials reordered are announced again, since the
  // front one, named as in use, may have changed.
  if (ready.size() > 1 && ready != ready_) {
    std::string all;
    for (const std::string& s : ready) all += (all.empty() ? "" : ", ") + s;
    lines.push_back(fmt::format("USB: {} devices are ready ({}); using {}", ready.size(), all, ready.front()));
  }
  // The old picture is replaced only after the comparisons above have used it. Replacing it whole
  // makes a device that left and came back offline news again.
  notReady_ = std::move(notReady);
  ready_ = std::move(ready);
  listed_ = std::move(listed);
  return lines;
}

std::string DevicePicture::ForwardFailure(std::string_view serial, const platform::Error& why) {
  // adb's own words for it: "error: device offline".
  if (why.Message().find("device offline") == std::string::npos) {
    return fmt::format("device {}: {}", serial, why.Message());
  }
  // Must equal the stateWord that ClassifyDevices gives an offline device, or the next Update
  // would repeat the advice.
  notReady_[std::string(serial)] = "offline";
  listed_.insert(std::string(serial));
  return OfflineAdvice(serial);
}

// For causes A, A, B, A on one serial the answers are true, false, true, true: just the latest
// cause is kept.
bool FailureNotes::ShouldSay(std::string_view serial, std::string_view cause) {
  auto it = last_.find(serial);
  if (it != last_.end()) {
    if (it->second == cause) return false;
    it->second = cause;
    return true;
  }
  if (last_.size() >= MaxDevices) last_.clear();  // serials that come and go stay bounded
  last_.emplace(std::string(serial), std::string(cause));
  return true;
}

void FailureNotes::Forget(std::string_view serial) {
  auto it = last_.find(serial);
  if (it != last_.end()) last_.erase(it);
}

void FailureNotes::Retain(const std::vector<ListedDevice>& devices) {
  auto listed = [&](std::string_view serial) {
    for (const ListedDevice& d : devices) {
      if (d.serial == serial) return true;
    }
    return false;
  };
  std::erase_if(last_, [&](const auto& entry) { return !listed(entry.first); });
  std::erase_if(hinted_, [&](const std::string& serial) { return !listed(serial); });
}

bool FailureNotes::FirstHint(std::string_view serial) {
  if (hinted_.contains(serial)) return false;
  // A new serial arriving when 32 are held empties the set, so earlier devices can get their hint
  // once more.
  if (hinted_.size() >= MaxDevices) hinted_.clear();
  hinted_.emplace(serial);
  return true;
}

}  // namespace usb
