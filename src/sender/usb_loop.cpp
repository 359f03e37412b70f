#include <chrono>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/net.h"
#include "sender/serve.h"
#include "sender/stream.h"
#include "usb/adb.h"

namespace sender {

using namespace std::chrono_literals;

void runUSBLoop(const platform::Ctx& ctx, const ServeConfig& cfg, const gain::Control& vol, StreamSlot& slot) {
  if (!usb::Available()) {
    if (cfg.usbMode == "on") platform::Fatal("-usb=on but `adb` not found on PATH");
    platform::Log("USB: adb not found; USB path disabled");
    return;
  }
  const std::string addr = fmt::format("127.0.0.1:{}", cfg.usbPort);
  // The forward must be removed even while the program shuts down, so its removal
  // does not watch ctx; a bound keeps a wedged adb from holding the shutdown forever.
  constexpr auto removalBound = std::chrono::seconds(10);

  while (!ctx->done()) {
    auto serial = usb::DeviceConnected(*ctx);
    if (!serial) {
      platform::Sleep(*ctx, 2s);
      continue;
    }
    if (!usb::Forward(*ctx, *serial, cfg.usbPort).ok()) {
      platform::Sleep(*ctx, 2s);
      continue;
    }
    auto conn = platform::TcpConn::Dial(*ctx, addr);
    if (!conn.ok()) {
      platform::Sleep(*ctx, 1500ms);
      continue;
    }
    auto lease = slot.TryAcquire();
    if (!lease) {
      conn->Close();
      platform::Sleep(*ctx, 1s);
      continue;
    }
    platform::Log("USB: device {} connected — streaming (TCP over adb forward)", *serial);
    (void)streamConn(*ctx, std::move(conn.value()), cfg.dev, cfg.framesPer, vol);
    lease.reset();
    usb::RemoveForward(*platform::Context::WithTimeout(removalBound), *serial, cfg.usbPort);
    platform::Log("USB: stream ended; re-armed");
    platform::Sleep(*ctx, 500ms);
  }
}

}  // namespace sender
