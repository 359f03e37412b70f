/*
 * Clears leftover adb forwards of one port: it lists them, removes each match and logs one line
 * naming the devices.
 */
#include "sender/stale_forward.h"

#include <string>

#include "platform/core/log.h"
#include "usb/adb.h"
#include "usb/forward_guard.h"
#include "usb/forward_list.h"

namespace sender {

void RemoveStaleForwards(const platform::Context& ctx, int64_t port) {
  auto list = usb::ListForwards(ctx);
  if (!list.ok()) return;
  std::string devices;
  for (const std::string& serial : usb::ForwardsOfPort(list.value(), port)) {
    // Runs under a fresh context with its own time limit, so neither ctx ending nor a slow earlier
    // removal shortens it.
    usb::RemoveForward(*platform::Context::WithTimeout(usb::ForwardGuard::RemovalBound), serial, port);
    devices += (devices.empty() ? "" : ", ") + serial;
  }
  if (!devices.empty()) {
    platform::Log("USB: removed the forward of port {} that an earlier sender left behind (device {})", port, devices);
  }
}

}  // namespace sender
