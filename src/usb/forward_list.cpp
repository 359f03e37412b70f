/*
 * Keeps the first field of each line whose second field equals the whole "tcp:PORT" text, so port
 * 80 does not match "tcp:8080".
 */
#include "usb/forward_list.h"

#include <fmt/format.h>

#include "platform/text/text.h"

namespace usb {

std::vector<std::string> ForwardsOfPort(std::string_view list, int64_t port) {
  const std::string local = fmt::format("tcp:{}", port);
  std::vector<std::string> serials;
  for (std::string_view line : platform::SplitLines(list)) {
    std::vector<std::string_view> f = platform::Fields(line);
    if (f.size() >= 3 && f[1] == local) serials.emplace_back(f[0]);
  }
  return serials;
}

}  // namespace usb
