#pragma once
// Owns one adb forward from the moment it is set up: whichever way the owner leaves,
// the forward is removed, so no `adb forward --list` entry outlives its use.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace usb {

class ForwardGuard {
 public:
  // How long a removal may take. It does not watch the caller's context, because it
  // must still run while the program shuts down; the bound keeps a wedged adb from
  // holding the shutdown for ever.
  static constexpr platform::Duration RemovalBound = std::chrono::seconds(10);

  // Forwards port to the device (Forward) and returns the guard that removes it.
  // When ctx ends while adb runs, the forward it may have made is removed at once.
  static platform::Result<ForwardGuard> Open(const platform::Context& ctx, std::string_view serial, int64_t port);

  ForwardGuard(ForwardGuard&& o) noexcept;
  ForwardGuard& operator=(ForwardGuard&&) = delete;
  ForwardGuard(const ForwardGuard&) = delete;
  ForwardGuard& operator=(const ForwardGuard&) = delete;
  ~ForwardGuard() { Remove(); }

  // Removes the forward now and waits for adb (at most RemovalBound); later calls
  // and the destructor do nothing.
  void Remove();

  const std::string& Serial() const { return serial_; }

 private:
  ForwardGuard(std::string serial, int64_t port) : serial_(std::move(serial)), port_(port), armed_(true) {}
  std::string serial_;
  int64_t port_ = 0;
  bool armed_ = false;
};

}  // namespace usb
