// orvalcast-recv: plays the phone's part for a sender. It finds the sender through
// mDNS or is told where it is, receives the audio packets over UDP or TCP, checks
// their sequence, plays or records the sound and reports what arrived.

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "discover.h"
#include "live_line.h"
#include "options.h"
#include "platform/text/format.h"
#include "platform/core/log.h"
#include "platform/net/address.h"
#include "platform/net/resolve.h"
#include "platform/net/udp.h"
#include "platform/net/tcp.h"
#include "platform/core/signals.h"
#include "platform/text/text.h"
#include "player.h"
#include "session.h"
#include "summary.h"
#include "tcp_receive.h"
#include "udp_receive.h"
#include "wav_writer.h"

namespace {

using namespace receiver;

// Room for a few seconds of packets, so a busy machine does not drop a burst.
constexpr int ReceiveBuffer = 4 << 20;

std::string HostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos && host.front() != '[') return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// How long the player may take to play out what it holds once the run is over.
constexpr auto PlayOut = std::chrono::seconds(2);

// The interface the mDNS query goes out on: that of a specific IPv4 --bind address.
uint32_t QueryInterface(const std::string& bind) {
  in_addr a{};
  if (inet_pton(AF_INET, bind.c_str(), &a) != 1) return INADDR_ANY;
  return ntohl(a.s_addr);
}

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = ParseOptions(args);
  if (!parsed.ok()) {
    std::string text = fmt::format("{}: {}\n{}", argv[0], parsed.error().Message(), Usage(argv[0]));
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 2;
  }
  const Options& opt = parsed.value();
  if (opt.help) {
    Print(Usage(argv[0]));
    return 0;
  }
  if (opt.version) {
    Print(VersionText() + "\n");
    return 0;
  }

  const platform::Ctx ctx = platform::SignalContext();

  std::optional<WavWriter> wav;
  if (!opt.wavPath.empty()) {
    auto w = WavWriter::Create(opt.wavPath, {proto::SampleRate, proto::Channels, 8 * proto::BytesPerSample});
    if (!w.ok()) platform::Fatal("wav: {}", w.error().Message());
    wav.emplace(std::move(w.value()));
  }

  std::optional<Player> player;
  std::optional<LiveLine> live;
  if (!opt.quiet) live.emplace(platform::LogIsTerminal());

  Summary summary;
  summary.transport = opt.transport;
  summary.wavPath = opt.wavPath;

  platform::Result<EndReason> end = EndReason::Signal;
  std::optional<Session> session;
  Session::Clock::time_point start;
  // Once the socket is set up, so that no early failure leaves a player behind.
  auto begin = [&] {
    if (opt.play) {
      platform::IgnoreBrokenPipe();
      // Without a player the run goes on: the numbers are what it is for.
      if (auto p = Player::Start(*ctx); p.ok()) {
        player.emplace(std::move(p.value()));
      } else {
        platform::Log("play: {}; receiving without sound", p.error().Message());
      }
    }
    start = Session::Clock::now();
    session.emplace(*ctx, opt, wav ? &*wav : nullptr, start);
    session->SetPlayer(player ? &*player : nullptr);
    session->SetLive(live ? &*live : nullptr);
  };
  if (opt.transport == Transport::Udp) {
    auto local = platform::Resolve(HostPort(opt.bind, opt.port), SOCK_DGRAM);
    if (!local.ok()) platform::Fatal("bind: {}", local.error().Message());
    auto sock = platform::UdpSocket::Bind(local.value());
    if (!sock.ok()) platform::Fatal("listen udp {}: {}", local->ToString(), sock.error().Message());
    if (auto st = sock->SetReceiveBuffer(ReceiveBuffer); !st.ok()) {
      platform::Log("receive buffer: {} (keeping the default)", st.error().Message());
    }
    std::optional<platform::Address> registerTo;
    if (!opt.registerTo.empty()) {
      auto to = platform::Resolve(opt.registerTo, SOCK_DGRAM);
      if (!to.ok()) platform::Fatal("register: {}", to.error().Message());
      registerTo = to.value();
    }
    auto bound = sock->LocalAddress();
    summary.port = bound.ok() ? bound->Port() : opt.port;
    platform::Log("listening on udp {}", bound.ok() ? bound->ToString() : local->ToString());
    begin();
    bool receive = true;
    if (opt.discover) {
      // --duration bounds the search too: it counts from the start of the run.
      auto d = Discover(*session, QueryInterface(opt.bind));
      if (!d.ok()) {
        end = d.error();
        receive = false;
      } else if (!d->found) {
        if (d->end != EndReason::Signal) session->Log("no sender found");
        end = d->end;
        receive = false;
      } else {
        const FoundService& f = *d->found;
        registerTo = platform::Address::IPv4(f.ipv4, f.port);
        session->Log("found {} at {}", platform::Printable(f.instance), registerTo->ToString());
        summary.discovered = f;
      }
    }
    if (receive) end = ReceiveUdp(*session, sock.value(), registerTo);
  } else {
    std::string ip = opt.bind.find(':') != std::string::npos && opt.bind.front() != '[' ? "[" + opt.bind + "]" : opt.bind;
    auto listener = platform::TcpListener::Listen(ip, opt.port);
    if (!listener.ok()) platform::Fatal("listen tcp {}: {}", HostPort(opt.bind, opt.port), listener.error().Message());
    summary.port = listener->Port();
    platform::Log("listening on tcp {}", HostPort(opt.bind, summary.port));
    begin();
    end = ReceiveTcp(*session, listener.value());
  }
  if (live) live->Clear();
  summary.seconds = std::chrono::duration<double>(Session::Clock::now() - start).count();

  int status = 0;
  if (!end.ok()) {
    platform::Log("{}", end.error().Message());
    status = 1;
  } else {
    summary.end = end.value();
  }
  if (player && !player->Ended()) {
    // A player killed because the run was stopped has nothing to report.
    auto st = player->Finish(*ctx, PlayOut);
    if (!st.ok() && !ctx->Done()) platform::Log("play: pacat ended ({})", st.error().Message());
  }
  if (player && player->DroppedBytes() > 0) {
    constexpr double bytesPerMs = proto::SampleRate * proto::FrameSize / 1000.0;
    platform::Log("play: {} ms of sound dropped", platform::Fixed(static_cast<double>(player->DroppedBytes()) / bytesPerMs, 0));
  }
  if (wav) {
    if (auto st = wav->Close(); !st.ok()) {
      platform::Log("wav: {}", st.error().Message());
      status = 1;
    }
  }
  summary.stats = &session->Statistics();
  summary.lastPacketSeconds = session->LastPacketSeconds();
  Print(opt.json ? FormatJson(summary) : FormatText(summary));
  platform::ReleaseSignals();
  return status;
}
