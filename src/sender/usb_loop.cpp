#include "sender/usb_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/core/log.h"
#include "platform/net/tcp.h"
#include "sender/broadcast.h"
#include "sender/forward_owner.h"
#include "sender/server_owner.h"
#include "sender/stale_forward.h"
#include "sender/stream.h"
#include "sender/stream_report.h"
#include "usb/adb.h"
#include "usb/device_feed.h"
#include "usb/device_list.h"
#include "usb/device_notes.h"
#include "usb/forward_guard.h"

namespace sender {
namespace {

using namespace std::chrono_literals;
using platform::Duration;

// The pauses between passes.
constexpr Duration NoDeviceWait = 2s;
constexpr Duration ForwardFailedWait = 2s;
constexpr Duration DialFailedWait = 1500ms;
constexpr Duration SlotTakenWait = 1s;
constexpr Duration StreamEndedWait = 500ms;
// How long a new connection through the forward must stay open to count as the app.
constexpr Duration CloseWait = 300ms;

class USBLoop {
 public:
  USBLoop(const platform::Context& ctx, const ServeConfig& cfg, const gain::Control& vol, StreamSlot& slot,
          Broadcast* many)
      : ctx_(ctx),
        cfg_(cfg),
        vol_(vol),
        slot_(slot),
        many_(many),
        addr_(fmt::format("127.0.0.1:{}", cfg.usbPort)) {}

  void Run() {
    while (!ctx_.Done()) sleepCtx(ctx_, Pass());
  }

 private:
  // One pass from the device query to the end of a stream; the result is the pause
  // before the next pass.
  Duration Pass() {
    auto list = feed_.Current(ctx_);
    SayFeedNotes();
    const bool serverUsable = ServerUsable(FindServerListener());
    if (!list.ok()) {
      SayFailure("", list.error().Message());
      return NoDeviceWait;
    }
    failures_.Forget("");
    auto devices = usb::ClassifyDevices(list->text);
    // A list whose states cannot be trusted yet would explain a phone wrongly.
    if (list->exact) {
      for (const std::string& line : picture_.Update(devices)) platform::Log("{}", line);
    }
    failures_.Retain(devices);
    auto serial = usb::FirstReadyDevice(list->text);
    // A kept forward goes once its device is no longer the one to use.
    if (forward_ && (!serial || forward_->Serial() != *serial)) forward_.reset();
    if (!serial) {
      // Watching adb, this returns as soon as the list changes; else after the pause.
      feed_.WaitChange(ctx_);
      SayFeedNotes();
      return {};
    }
    // No forward through another user's server: it would give that user our port.
    if (!serverUsable) {
      forward_.reset();
      return ForwardFailedWait;
    }

    // The forward stays while the device stays and nothing streamed through it, so
    // a phone on the cable with its app closed costs a dial per pass, no adb run.
    if (!forward_) {
      auto opened = usb::ForwardGuard::Open(ctx_, *serial, cfg_.usbPort);
      if (!opened.ok()) {
        SayFailure(*serial, picture_.ForwardFailure(*serial, opened.error()));
        return ForwardFailedWait;
      }
      forward_.emplace(std::move(opened.value()));
    }
    auto conn = platform::TcpConn::Dial(ctx_, addr_);
    if (!conn.ok()) {
      // Nothing listens on our end of the forward: it went (adb restarted, or it was
      // removed by hand) or never worked. Cleared away, it is set up again next pass.
      if (conn.error().Is(platform::ErrorKind::Refused)) forward_.reset();
      SayFailure(*serial, fmt::format("device {}: dial tcp {}: {}", *serial, addr_, conn.error().Message()));
      return DialFailedWait;
    }
    // adb accepts a connection on the forwarded port even when nothing listens on
    // the phone, and closes it as soon as the phone refuses the stream.
    if (conn->ClosedWithin(ctx_, CloseWait)) {
      if (!ctx_.Done() && failures_.FirstHint(*serial)) {
        platform::Log("USB: device {}: the connection through the forward closed at once — open the app on the "
                      "phone (it listens on port {})",
                      *serial, cfg_.usbPort);
      }
      return DialFailedWait;
    }
    if (ctx_.Done()) return {};
    // Asked again: the server may have been replaced since the pass began.
    const ServerListener server = FindServerListener();
    if (!ServerUsable(server)) {
      forward_.reset();
      return ForwardFailedWait;
    }
    if (!OwnForward(*serial, conn.value(), server.RunsAs())) return DialFailedWait;
    auto lease = slot_.tryAcquire();
    if (!lease) return SlotTakenWait;  // the connection closes, the forward stays

    // The broadcast asks for the device when its capture starts.
    std::string device;
    if (!many_) {
      auto now = cfg_.DeviceNow(ctx_);
      if (!now.ok()) {  // no source now: a capture that cannot start
        streamErrors_.Ended(now.error());
        return StreamEndedWait;
      }
      device = std::move(now.value());
    }
    platform::Log("USB: device {} connected — streaming (TCP over adb forward)", *serial);
    failures_.Clear();
    platform::Status ended =
        many_ ? InBroadcast(*serial, std::move(conn.value()))
              : streamConn(ctx_, std::move(conn.value()), device, cfg_.framesPer, vol_, cfg_.capture.get());
    lease.reset();
    forward_.reset();  // removed before the loop says it is ready again
    streamErrors_.Ended(ended);
    platform::Log("USB: stream ended; re-armed");
    return StreamEndedWait;
  }

  // The device joins the phones of the broadcast; its stream's end is waited for
  // here, as a stream of its own would be.
  platform::Status InBroadcast(const std::string& serial, platform::TcpConn conn) {
    auto ends = std::make_shared<EndsTold<std::string>>();
    many_->Join(TcpOverNoWait(ctx_, std::move(conn), cfg_.framesPer), serial, ends->For(serial));
    for (;;) {
      pollfd fd{ends->Descriptor(), POLLIN, 0};
      const platform::WaitResult woke = platform::WaitAny(ctx_, {&fd, 1}, platform::Duration(-1));
      if (woke == platform::WaitResult::Canceled) return ctx_.Err();
      if (woke == platform::WaitResult::Error) return platform::SysError("wait for the stream's end", errno);
      auto told = ends->Take();
      if (!told.empty()) return std::move(told.front().second);
    }
  }

  // Whether the connection reached the adb server's forward. When another user's
  // listener took the port, the forward is cleared away and set up again next pass.
  bool OwnForward(const std::string& serial, const platform::TcpConn& conn, uid_t server) {
    ForwardOwner owner = CheckForwardOwner(conn, cfg_.usbPort, server);
    if (!owner.note.empty()) SayFailure(serial, fmt::format("device {}: {}", serial, owner.note));
    if (!owner.stream) forward_.reset();
    return owner.stream;
  }

  // Whether the adb server is ours or root's (or cannot be told), saying once per
  // change when it is another user's.
  bool ServerUsable(const ServerListener& server) {
    const std::optional<uid_t> foreign = server.port ? ForeignServerOwner(server.owner, getuid()) : std::nullopt;
    if (auto line = serverNotes_.Update(server.port.value_or(0), foreign)) platform::Log("{}", *line);
    return !foreign;
  }

  void SayFeedNotes() {
    for (const std::string& line : feed_.TakeNotes()) platform::Log("{}", line);
  }

  // Logs "USB: <cause>" unless it is what was last said for this device. A step
  // cut short by shutdown is no failure.
  void SayFailure(const std::string& serial, const std::string& cause) {
    if (ctx_.Done()) return;
    if (failures_.ShouldSay(serial, cause)) platform::Log("USB: {}", cause);
  }

  const platform::Context& ctx_;
  const ServeConfig& cfg_;
  const gain::Control& vol_;
  StreamSlot& slot_;
  Broadcast* const many_;  // with several places; else null
  const std::string addr_;
  usb::DeviceFeed feed_{NoDeviceWait};
  usb::DevicePicture picture_;
  usb::FailureNotes failures_;
  ServerOwnerNotes serverNotes_;
  StreamErrorReport streamErrors_{"USB"};
  // The forward of the device in use, kept across passes that did not stream;
  // removed when the device goes, after a stream, and when the loop ends.
  std::optional<usb::ForwardGuard> forward_;
};

}  // namespace

void sleepCtx(const platform::Context& ctx, platform::Duration d) { platform::Sleep(ctx, d); }

void runUSBLoop(const platform::Context& ctx, const ServeConfig& cfg, const gain::Control& vol, StreamSlot& slot,
                FatalReport& fatal, Broadcast* many) {
  if (!usb::Available()) {
    if (cfg.usbMode == USBMode::On) {
      fatal.Report("-usb=on but `adb` not found on PATH");
      return;
    }
    platform::Log("USB: adb not found; USB path disabled");
    return;
  }
  RemoveStaleForwards(ctx, cfg.usbPort);
  USBLoop(ctx, cfg, vol, slot, many).Run();
}

}  // namespace sender
