/*
 * Apart from the PATH lookup, each function here runs one adb child and turns its outcome into a
 * value or an error. Queries keep standard output alone, because that text is returned as the
 * list. Forward keeps both streams, because its output serves only the error message.
 */
#include "usb/adb.h"

#include <fmt/format.h>

#include <vector>

#include "platform/process/child.h"
#include "platform/process/run.h"
#include "platform/text/text.h"
#include "usb/device_list.h"

namespace usb {
namespace {

constexpr std::string_view kTool = "adb";

// The global -s option goes before the command when a device is named.
std::vector<std::string> WithSerial(std::string_view serial, std::vector<std::string> rest) {
  // Serial "X1" with {"forward", "tcp:5000", "tcp:5000"} gives -s X1 forward tcp:5000 tcp:5000; an
  // empty serial leaves the command as it came.
  std::vector<std::string> args;
  if (!serial.empty()) {
    args.emplace_back("-s");
    args.emplace_back(serial);
  }
  args.insert(args.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return args;
}

std::string PortSpec(int64_t port) { return fmt::format("tcp:{}", port); }

}  // namespace

bool Available() { return platform::LookPath(kTool).ok(); }

platform::Result<std::string> Devices(const platform::Context& ctx) {
  platform::Finished run = platform::Run(ctx, kTool, {"devices"}, platform::Output::Stdout);
  // What a failed run printed is not trusted, even when it lists a device.
  if (!run.status.ok()) return platform::Error::Wrap("adb devices", run.status.error());
  return std::move(run.output);
}

std::optional<std::string> DeviceConnected(const platform::Context& ctx) {
  auto list = Devices(ctx);
  // A failed run and a list without a ready device look the same from here; a caller that must
  // tell them apart calls Devices, as DeviceFeed does.
  if (!list.ok()) return std::nullopt;
  return FirstReadyDevice(list.value());
}

platform::Status Forward(const platform::Context& ctx, std::string_view serial, int64_t port) {
  // One spec serves both ends: port 5000 gives "tcp:5000" for the desktop and again for the
  // device.
  std::string spec = PortSpec(port);
  platform::Finished run =
      platform::Run(ctx, kTool, WithSerial(serial, {"forward", spec, spec}), platform::Output::Combined);
  if (run.status.ok()) return {};
  return platform::Error(fmt::format("adb forward failed: {}: {}", run.status.error().Message(),
                                     platform::TrimSpace(run.output)));
}

platform::Result<std::string> ListForwards(const platform::Context& ctx) {
  platform::Finished run = platform::Run(ctx, kTool, {"forward", "--list"}, platform::Output::Stdout);
  if (!run.status.ok()) return platform::Error::Wrap("adb forward --list", run.status.error());
  return std::move(run.output);
}

// The desktop's end alone names a forward to adb, so one spec is enough where Forward passes two.
void RemoveForward(const platform::Context& ctx, std::string_view serial, int64_t port) {
  // No deadline of its own: the caller's context bounds it (ForwardGuard::RemovalBound).
  (void)platform::Run(ctx, kTool, WithSerial(serial, {"forward", "--remove", PortSpec(port)}),
                      platform::Output::Discard, {}, platform::Duration(-1));
}

}  // namespace usb
