#pragma once
// One stream: the capture child, the packet loop and one transport, from start to end
// on the caller's thread.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "gain/control.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/net.h"

namespace sender {

// Hands one whole packet to the transport; the bytes are reused when it returns.
using SendFn = std::function<platform::Status(std::span<const uint8_t> packet)>;

// How long a TCP write may make no progress before the stream gives up on the peer.
inline constexpr platform::Duration tcpStall = std::chrono::seconds(5);

// Captures device and sends numbered packets of framesPer frames through send until
// ctx ends, the capture ends (no error) or, on a "usb" stream, a send fails.
platform::Status pump(const platform::Context& ctx, const std::string& device, int64_t framesPer,
                      const gain::Control& vol, std::string_view label, const SendFn& send);

// UDP: one datagram per packet to target. Failed sends are logged, never fatal.
platform::Status stream(const platform::Context& ctx, const platform::Address& target, const std::string& device,
                        int64_t framesPer, const gain::Control& vol);

// TCP to addr (host:port), then as streamConn.
platform::Status streamTCP(const platform::Context& ctx, std::string_view addr, const std::string& device,
                           int64_t framesPer, const gain::Control& vol);

// TCP over an open connection, each packet behind its 2-byte big-endian length.
// Takes the connection over and closes it when the stream ends.
platform::Status streamConn(const platform::Context& ctx, platform::TcpConn conn, const std::string& device,
                            int64_t framesPer, const gain::Control& vol);

}  // namespace sender
