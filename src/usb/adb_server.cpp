/*
 * Works out the adb server's port from two environment values by precedence: the socket value,
 * then the port value, then the default. A value that is set but unusable yields nullopt and does
 * not fall through to the next.
 */
#include "usb/adb_server.h"

#include <cstdlib>
#include <string_view>

namespace usb {
namespace {

std::optional<uint16_t> ParsePort(std::string_view text) {
  // Five digits reach at most 99999, so the sum below cannot overflow before the range check.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<uint16_t> ServerPort(const char* serverSocket, const char* serverPort) {
  // An empty variable counts as unset.
  if (serverSocket != nullptr && *serverSocket != '\0') {
    std::string_view spec = serverSocket;
    if (!spec.starts_with("tcp:")) return std::nullopt;
    spec.remove_prefix(4);
    // The port follows the last colon, after a host (which may be "[::1]") or alone.
    const size_t colon = spec.rfind(':');
    // "tcp:[::1]:5038" and "tcp:5038" both leave "5038" to parse.
    return ParsePort(colon == std::string_view::npos ? spec : spec.substr(colon + 1));
  }
  if (serverPort != nullptr && *serverPort != '\0') return ParsePort(serverPort);
  return DefaultServerPort;
}

std::optional<uint16_t> ServerPortFromEnvironment() {
  return ServerPort(std::getenv("ADB_SERVER_SOCKET"), std::getenv("ANDROID_ADB_SERVER_PORT"));
}

}  // namespace usb
