#include "usb/device_watch.h"

#include <array>
#include <span>

#include "platform/process/child_output.h"

namespace usb {
namespace {

// Where Read puts the bytes: through the frames, keeping the newest list.
struct ListSink {
  TrackFrames& frames;
  std::optional<std::string>& newest;
  std::array<char, 4096> buf{};
  std::span<char> Space() { return buf; }
  bool Took(size_t n) {
    if (!frames.Feed({buf.data(), n})) return false;
    while (auto list = frames.Next()) newest = std::move(list);
    return true;
  }
};

}  // namespace

platform::Result<DeviceWatch> DeviceWatch::Start(const platform::Context& ctx) {
  auto child = platform::Child::Start(ctx, "adb", {"track-devices"}, platform::Output::Stdout);
  if (!child.ok()) return platform::Error::Wrap("adb track-devices", child.error());
  // Read() never waits (the pipe is non-blocking): the caller polls Descriptor() beside its
  // other waits.
  return DeviceWatch(std::move(child.value()));
}

platform::Error DeviceWatch::end(platform::Error why) {
  child_.Kill();
  (void)child_.Wait();
  ended_ = std::move(why);
  return *ended_;
}

platform::Result<std::optional<std::string>> DeviceWatch::Read() {
  if (ended_) return *ended_;
  std::optional<std::string> newest;
  // What is there, list by list, but a bounded amount per call: a child that never
  // stops writing must not hold the caller. The rest stays readable for next time.
  ListSink sink{frames_, newest};
  platform::Result<platform::Drained> d = platform::Drain(child_.OutputFd(), sink);
  if (!d.ok()) return end(platform::Error::Wrap("adb track-devices", d.error()));
  if (frames_.Broken()) return end(platform::Error("adb track-devices: output is not a framed device list"));
  if (*d == platform::Drained::Ended) {
    // The pipe stays open (it reads as ended), so Descriptor() stays valid for a caller's poll.
    // A child that closed its output is ending; one that lingers is not waited for long.
    platform::Status st = platform::ReapAfterGrace(platform::Context::Never(), child_);
    ended_ = st.ok() ? platform::Error("adb track-devices ended", platform::ErrorKind::Closed)
                     : platform::Error::Wrap("adb track-devices", st.error());
    // A list that came just before the end is still news; the end comes next time.
    if (!newest) return *ended_;
  }
  return newest;
}

}  // namespace usb
