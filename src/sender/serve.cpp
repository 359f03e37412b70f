#include "sender/serve.h"

#include <thread>
#include <vector>

#include "platform/log.h"
#include "sender/register_wait.h"
#include "sender/stream.h"

namespace sender {

void sleepCtx(const platform::Context& ctx, platform::Duration d) { platform::Sleep(ctx, d); }

void serveBoth(const platform::Ctx& ctx, const ServeConfig& cfg, const gain::Control& vol) {
  StreamSlot slot;
  std::vector<std::thread> loops;  // joining them all is the wait group
  if (cfg.usbMode != "on") loops.emplace_back([&] { runWiFiLoop(ctx, cfg, vol, slot); });
  if (cfg.usbMode != "off") loops.emplace_back([&] { runUSBLoop(ctx, cfg, vol, slot); });
  if (cfg.usbMode == "on") {
    platform::Log("USB-only mode");
  } else if (cfg.usbMode == "off") {
    platform::Log("WiFi-only mode");
  } else {
    platform::Log("listening on both WiFi and USB — first phone to connect wins");
  }
  for (auto& t : loops) t.join();
}

void runWiFiLoop(const platform::Ctx& ctx, const ServeConfig& cfg, const gain::Control& vol, StreamSlot& slot) {
  while (!ctx->done()) {
    auto target = advertiseAndWait(ctx, cfg.name, cfg.controlPort);
    if (!target.ok()) return;
    const std::string phone = target->ToString();
    auto lease = slot.TryAcquire();
    if (!lease) {
      platform::Log("WiFi: phone registered at {} but USB is active; ignoring", phone);
      continue;
    }
    platform::Log("WiFi: phone registered at {} — streaming (UDP)", phone);
    (void)stream(*ctx, target.value(), cfg.dev, cfg.framesPer, vol, UdpOptions{.endWhenUnreachable = true});
    lease.reset();
    platform::Log("WiFi: stream ended; re-armed");
  }
}

}  // namespace sender
