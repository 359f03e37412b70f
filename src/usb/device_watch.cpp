#include "usb/device_watch.h"

#include <chrono>

#include "platform/io.h"

namespace usb {
namespace {

// Reads of what the child wrote per Read, each up to 4 KiB.
constexpr int kReadsPerCall = 16;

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
  char buf[4096];
  bool eof = false;
  std::optional<std::string> newest;
  // What is there, list by list, but a bounded amount per call: a child that never
  // stops writing must not hold the caller. The rest stays readable for next time.
  for (int i = 0; i < kReadsPerCall; ++i) {
    platform::Result<std::optional<size_t>> n = platform::ReadNow(child_.OutputFd(), buf);
    if (!n.ok()) return end(platform::Error::Wrap("adb track-devices", n.error()));
    if (!*n) break;
    if (**n == 0) {
      eof = true;
      break;
    }
    if (!frames_.Feed({buf, **n})) break;
    while (auto list = frames_.Next()) newest = std::move(list);
  }
  if (frames_.Broken()) return end(platform::Error("adb track-devices: output is not a framed device list"));
  if (eof) {
    // The pipe stays open (it reads as ended), so Descriptor() stays valid for a caller's poll.
    // A child that closed its output is ending; one that lingers is not waited for long.
    platform::Status st = platform::WaitOrKill(*platform::Context::WithTimeout(std::chrono::seconds(1)), child_);
    ended_ = st.ok() ? platform::Error("adb track-devices ended", platform::ErrorKind::Closed)
                     : platform::Error::Wrap("adb track-devices", st.error());
    // A list that came just before the end is still news; the end comes next time.
    if (!newest) return *ended_;
  }
  return newest;
}

}  // namespace usb
