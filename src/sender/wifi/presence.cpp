#include "sender/wifi/presence.h"

#include "platform/net/presence_probe.h"
#include "platform/net/address.h"

namespace sender {

bool PhoneStillThere(const platform::Context& ctx, const platform::Address& phone) {
  if (!phone.IsIPv4()) return true;  // nothing to probe: the stream's own watch decides
  platform::PresenceProbe probe = platform::PresenceProbe::Open(phone.IPv4HostOrder(), ProbePort);
  auto present = probe.WaitPresent(ctx, ShowPresenceWithin);
  return present.ok() && present.value();
}

}  // namespace sender
