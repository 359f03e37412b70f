#pragma once
// One stream: the capture child, the packet loop and one transport, from start to end
// on the caller's thread.

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gain/control.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/log_limit.h"
#include "platform/net/address.h"
#include "platform/net/tcp.h"
#include "sender/capture_device.h"
#include "sender/transport.h"

namespace sender {


class PacketRing;

// Where the packet loop hands the packets that the ring holds ready: sent, or
// dropped, then let go (PacketRing::release). An error ends the loop with it.
class Outlet {
 public:
  virtual ~Outlet() = default;
  virtual platform::Status SendReady(PacketRing& ring, size_t ready) = 0;
};

// What a UDP stream makes of a peer that keeps refusing its datagrams or is gone.
struct UdpOptions {
  // End the stream with "phone unreachable: <why>" once the peer's host has kept
  // answering with refusals or unreachable errors for 5 s, or once a peer that
  // answered the presence probes has stopped answering them (it left the network),
  // or, for a peer that never answered them, as soon as this host fails to resolve
  // its address on the local network. Refusals from the first second on end it
  // with kind Refused: the port was never open. Refusals from a peer that still
  // answers its probes end it with a cause of kind PortClosed ("the app on <ip>
  // closed its port (the phone is still there)"). Sends that fail because this
  // host has no route to the peer (its own address went) say so once, drop their
  // packets and, for a peer that answered its probes, count against it only after
  // RouteOutage::Hold. Off for a target given by hand, whose receiver may start
  // after the sender.
  bool endWhenUnreachable = false;
  // Starts the capture again when the device returns after it left; may be null.
  CaptureDevice* recapture = nullptr;
  // Limits the transport's own failure lines across the loop's streams; without
  // it they are said each time.
  platform::LogLimiter* notes = nullptr;
  // Called once, when the first datagram went out.
  std::function<void()> firstSent;
};

// Why a stream to a phone that left the local network ended.
inline constexpr std::string_view PhoneLeft = "no answer to address resolution (the phone left the network)";

// Captures device and sends numbered packets of framesPer frames through out until
// ctx ends, the capture ends (no error, unless parec failed) or, on a transport that
// ends on a failed send, a send fails. When recapture asks for it (the device came
// back), the capture is started again and the stream goes on.
platform::Status pump(const platform::Context& ctx, const std::string& device, int64_t framesPer,
                      const gain::Control& vol, Transport& out, CaptureDevice* recapture = nullptr);

// Captures device and hands the packets of framesPer frames to out, as pump does.
platform::Status pumpTo(const platform::Context& ctx, const std::string& device, int64_t framesPer, Outlet& out,
                        CaptureDevice* recapture = nullptr);

// The transports of a broadcast, each owning its socket. UDP to target, as stream
// sends; TCP over conn, as streamConn sends, but whose RoomFor never waits: a peer
// that is not reading loses sound at once, judged by the clock alone, so it cannot
// hold up the other phones.
platform::Result<std::unique_ptr<Transport>> UdpTo(const platform::Address& target, const UdpOptions& opts);
std::unique_ptr<Transport> TcpOverNoWait(const platform::Context& ctx, platform::TcpConn conn, int64_t framesPer);

// UDP: one datagram per packet to target. Failed sends are logged; they end the
// stream only as opts allow.
platform::Status stream(const platform::Context& ctx, const platform::Address& target, const std::string& device,
                        int64_t framesPer, const gain::Control& vol, const UdpOptions& opts = {});

// TCP to addr (host:port), then as streamConn.
platform::Status streamTCP(const platform::Context& ctx, std::string_view addr, const std::string& device,
                           int64_t framesPer, const gain::Control& vol, CaptureDevice* recapture = nullptr);

// TCP over an open connection, each packet behind its 2-byte big-endian length.
// Takes the connection over and closes it when the stream ends.
platform::Status streamConn(const platform::Context& ctx, platform::TcpConn conn, const std::string& device,
                            int64_t framesPer, const gain::Control& vol, CaptureDevice* recapture = nullptr);

}  // namespace sender
