#pragma once
// The host's network interfaces and their IPv4 addresses.


#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace platform {

// A network interface as the system lists it.
struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // IPv4 addresses with their prefix lengths, host byte order.
  struct V4 {
    uint32_t addr;
    int prefix;
    bool operator==(const V4&) const = default;
  };
  std::vector<V4> ipv4;
  unsigned index = 0;  // the system's interface index; 0 when unknown
};
// The interfaces in the order the system reports them.
Result<std::vector<Interface>> Interfaces();

}  // namespace platform
