/*
 * Waits for one sender, then cuts its byte stream into packets and hands each to the session. Both
 * loops check the session's limits and call Tick before blocking for no longer than Wait allows,
 * so time limits hold even when nothing arrives.
 */
#include "tcp_receive.h"

#include "platform/core/log.h"
#include "platform/net/tcp.h"
#include "proto/frame.h"

namespace receiver {
namespace {

using Clock = Session::Clock;
}  // namespace

platform::Result<EndReason> ReceiveTcp(Session& session, platform::TcpListener& listener) {
  platform::TcpConn conn;
  for (;;) {
    const auto now = Clock::now();
    if (auto end = session.Reached(now)) return *end;
    session.Tick(now);
    auto c = listener.Accept(session.Ctx(), session.Wait(now));
    if (c.ok()) {
      conn = std::move(c.value());
      break;
    }
    // Cancellation is checked before the error kind, so a stop request ends the run normally and
    // is not reported as a failure.
    if (session.Ctx().Done()) return EndReason::Signal;
    if (!c.error().Is(platform::ErrorKind::Timeout)) return platform::Error::Wrap("accept", c.error());
  }
  session.Log("tcp: sender connected");

  // Bytes of an unfinished frame stay in here between reads.
  proto::FrameReader frames;
  for (;;) {
    const auto now = Clock::now();
    if (auto end = session.Reached(now)) return *end;
    session.Tick(now);
    auto n = conn.Read(session.Ctx(), frames.Space(), session.Wait(now));
    if (!n.ok()) {
      if (session.Ctx().Done()) return EndReason::Signal;
      if (n.error().Is(platform::ErrorKind::Timeout)) continue;
      return platform::Error::Wrap("receive", n.error());
    }
    if (n.value() == 0) {
      if (frames.Pending() > 0) {
        session.Log("tcp: sender closed the connection in the middle of a frame ({} bytes dropped)",
                      frames.Pending());
      } else {
        session.Log("tcp: sender closed the connection");
      }
      return EndReason::Closed;
    }
    frames.Commit(n.value());
    // All packets completed by one read share its arrival time.
    const auto at = Clock::now();
    while (auto packet = frames.Next()) {
      session.Take(*packet, at);
      // Checked after each packet, so frames still buffered beyond the packet limit are not taken;
      // other limits wait for the loop's top.
      if (session.Reached(at) == EndReason::Packets) return EndReason::Packets;
    }
  }
}

}  // namespace receiver
