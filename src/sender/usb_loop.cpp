#include "sender/usb_loop.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/net.h"
#include "sender/serve.h"
#include "sender/stream.h"
#include "usb/adb.h"
#include "usb/forward_guard.h"

namespace sender {

using namespace std::chrono_literals;

void runUSBLoop(const platform::Ctx& ctx, const ServeConfig& cfg, const gain::Control& vol, StreamSlot& slot) {
  if (!usb::Available()) {
    if (cfg.usbMode == "on") platform::Fatal("-usb=on but `adb` not found on PATH");
    platform::Log("USB: adb not found; USB path disabled");
    return;
  }
  const std::string addr = fmt::format("127.0.0.1:{}", cfg.usbPort);

  while (!ctx->done()) {
    auto serial = usb::DeviceConnected(*ctx);
    if (!serial) {
      platform::Sleep(*ctx, 2s);
      continue;
    }
    auto forward = usb::ForwardGuard::Open(*ctx, *serial, cfg.usbPort);
    if (!forward.ok()) {
      platform::Sleep(*ctx, 2s);
      continue;
    }
    auto conn = platform::TcpConn::Dial(*ctx, addr);
    if (!conn.ok()) {
      forward->Keep();
      platform::Sleep(*ctx, 1500ms);
      continue;
    }
    auto lease = slot.TryAcquire();
    if (!lease) {
      conn->Close();
      forward->Keep();
      platform::Sleep(*ctx, 1s);
      continue;
    }
    platform::Log("USB: device {} connected — streaming (TCP over adb forward)", *serial);
    (void)streamConn(*ctx, std::move(conn.value()), cfg.dev, cfg.framesPer, vol);
    lease.reset();
    forward->Remove();
    platform::Log("USB: stream ended; re-armed");
    platform::Sleep(*ctx, 500ms);
  }
}

}  // namespace sender
