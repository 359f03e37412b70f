#include "sender/serve.h"

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/core/log.h"
#include "sender/broadcast.h"
#include "sender/usb_loop.h"
#include "sender/wifi/wifi_loop.h"

namespace sender {

platform::Status serveBoth(const platform::Context& ctx, const ServeConfig& cfg, const gain::Control& vol,
                           FatalReport& fatal) {
  StreamSlot slot(size_t(cfg.phones));
  // With several places, one capture for all the phones; with one, each loop
  // streams on its own thread.
  std::optional<Broadcast> many;
  if (cfg.phones > 1) {
    many.emplace(ctx, cfg.framesPer, vol, [&cfg](const platform::Context& c) { return cfg.DeviceNow(c); },
                 cfg.capture.get());
  }
  Broadcast* const shared = many ? &*many : nullptr;
  platform::Status wifi;
  std::vector<std::thread> loops;  // joining them all is the wait group
  if (cfg.usbMode != USBMode::On) loops.emplace_back([&] { wifi = runWiFiLoop(ctx, cfg, vol, slot, shared); });
  if (cfg.usbMode != USBMode::Off) loops.emplace_back([&] { runUSBLoop(ctx, cfg, vol, slot, fatal, shared); });
  switch (cfg.usbMode) {
    case USBMode::On: platform::Log("USB-only mode"); break;
    case USBMode::Off: platform::Log("WiFi-only mode"); break;
    case USBMode::Both:
      if (cfg.phones > 1) {
        platform::Log("listening on both WiFi and USB — up to {} phones at once", cfg.phones);
      } else {
        platform::Log("listening on both WiFi and USB — first phone to connect wins");
      }
      break;
  }
  for (auto& t : loops) t.join();
  // Loops end by themselves only when their path is gone; with none left to serve
  // the program must not look as if it had been stopped on request.
  if (!ctx.Done() && !wifi.ok()) return wifi;
  return {};
}

}  // namespace sender
