#pragma once
// Where the adb server listens, as adb itself works it out from its environment:
// ADB_SERVER_SOCKET ("tcp:PORT" or "tcp:HOST:PORT"), else ANDROID_ADB_SERVER_PORT,
// else 5037.

#include <cstdint>
#include <optional>

namespace usb {

constexpr uint16_t DefaultServerPort = 5037;

// The server's TCP port from the two variables' values (nullptr when unset);
// nullopt when they name no TCP port (a Unix socket, or text adb would refuse).
std::optional<uint16_t> ServerPort(const char* serverSocket, const char* serverPort);

// ServerPort of this process's environment.
std::optional<uint16_t> ServerPortFromEnvironment();

}  // namespace usb
