#include "usb/forward_guard.h"

#include <utility>

#include "usb/adb.h"

namespace usb {

platform::Result<ForwardGuard> ForwardGuard::Open(const platform::Context& ctx, std::string_view serial,
                                                  int64_t port) {
  platform::Status st = Forward(ctx, serial, port);
  if (st.ok()) return ForwardGuard(std::string(serial), port);
  // An adb killed by shutdown may have set the forward up before it died.
  if (ctx.Done()) ForwardGuard(std::string(serial), port).Remove();
  return st.error();
}

ForwardGuard::ForwardGuard(ForwardGuard&& o) noexcept
    : serial_(std::move(o.serial_)), port_(o.port_), armed_(std::exchange(o.armed_, false)) {}

void ForwardGuard::Remove() {
  if (!std::exchange(armed_, false)) return;
  RemoveForward(*platform::Context::WithTimeout(RemovalBound), serial_, port_);
}

}  // namespace usb
