#pragma once
// The UDP transport: a phone's datagrams, and the watch on the phone that tells
// when it is gone.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/core/log.h"
#include "platform/core/log_limit.h"
#include "platform/net/address.h"
#include "platform/net/presence_probe.h"
#include "platform/net/send_errors.h"
#include "platform/net/udp.h"
#include "platform/text/format.h"
#include "sender/stream.h"
#include "sender/transport.h"
#include "sender/wifi/peer_watch.h"
#include "sender/wifi/presence.h"
#include "sender/wifi/presence_watch.h"

namespace sender {

// One datagram per packet, one send each, addressed anew every time: the system
// picks the source address for each datagram, so a stream outlives a change of this
// host's address (a connected socket would keep sending from the address it had, and
// fail, once that is gone). (Segmentation offload was tried for batches: on a route
// whose MTU is below the packet size the kernel accepted the batch and datagrams were
// lost, so every datagram goes alone.)
class UdpTransport : public Transport {
 public:
  using Clock = std::chrono::steady_clock;

  UdpTransport(platform::UdpSocket& sock, const platform::Address& target, const UdpOptions& opts)
      : sock_(sock), target_(target), phone_(target.IP()), firstSent_(opts.firstSent), started_(Clock::now()) {
    // An unconnected socket hears of refusals only when it asks; a failure costs
    // only those reports.
    errorQueue_ = platform::WatchSendErrors(sock_.Descriptor()).ok();
    if (!opts.endWhenUnreachable) return;
    watch_.emplace();
    // Three views of the phone, used together: its answers to presence probes say
    // within seconds that a phone that was answering has gone; for one that never
    // answers them, the neighbour table says when its entry fails, and the error
    // queue carries this host's own reports for the datagrams it could not deliver.
    if (target.IsIPv4()) {
      probe_.emplace(platform::PresenceProbe::Open(target.IPv4HostOrder(), ProbePort));
      if (!probe_->WatchesNeighbours()) {
        if (!opts.notes || opts.notes->Allow("neighbours")) {
          platform::Log("WiFi: cannot watch the neighbour table ({}); a phone that leaves is noticed later",
                        probe_->NeighbourProblem());
        }
      }
    }
  }
  std::string_view label() const override { return "udp"; }
  bool EndsOnSendFailure() const override { return false; }
  Sent send(std::span<const iovec> packets) override {
    for (size_t i = 0; i < packets.size(); ++i) {
      const std::span<const uint8_t> bytes{static_cast<const uint8_t*>(packets[i].iov_base), packets[i].iov_len};
      int err = sock_.TrySendTo(bytes, target_);
      const bool ours = err != 0 && watch_ && platform::FaultOf(err) == platform::SendFault::Here;
      // Once more at once: a report from afar fails one send, a missing route each one.
      if (ours && !route_.Active()) err = sock_.TrySendTo(bytes, target_);
      if (err == 0) {
        if (route_.Active()) RouteBack();
        if (firstSent_) std::exchange(firstSent_, nullptr)();
        continue;
      }
      if (ours && platform::FaultOf(err) == platform::SendFault::Here) {
        // The rest of the batch would fail the same way: dropped with this one.
        NoRoute(err, Clock::now());
        return {i, {}, packets.size() - i};
      }
      return {i, platform::SysError("write", err)};
    }
    return {packets.size(), {}};
  }
  std::optional<platform::Error> Verdict(const platform::Error* failure, Clock::time_point now) override {
    std::optional<platform::Error> why = failure ? (Gone(*failure, now) ? std::optional(*failure) : std::nullopt)
                                                 : Lost(now);
    if (!why) return std::nullopt;
    return platform::Error::Wrap("phone unreachable", std::move(*why), platform::ErrorKind::PeerGone);
  }
  platform::Status EndOf(platform::Status ended) const override {
    if (ended.ok() || !ended.error().Is(platform::ErrorKind::PeerGone)) return ended;
    platform::Error gone = ended.error();
    // Refusals from a phone that still answers: it is there, its app is not.
    if (appClosed_) {
      gone = platform::Error::Wrap(
          "phone unreachable",
          platform::Error(fmt::format("the app on {} closed its port (the phone is still there)", phone_),
                          platform::ErrorKind::PortClosed),
          platform::ErrorKind::PeerGone);
    }
    // A port refused from the first datagram on was never the phone's: the end is
    // told apart, so no claim is kept for whoever named it.
    if (refusedAtOnce_) return gone.As(platform::ErrorKind::Refused);
    return gone;
  }

 private:
  // A failed send at now: whether it shows the phone gone.
  bool Gone(const platform::Error& failure, Clock::time_point now) {
    if (!watch_ || !watch_->Failed(failure, now)) return false;
    refusedAtOnce_ = !watch_->RunStarted() || *watch_->RunStarted() - started_ < RefusedAtOnceWithin;
    // A phone that still answers is there: what refuses is its app.
    appClosed_ = failure.Is(platform::ErrorKind::Refused) && presence_.EverAnswered() && !presence_.Gone(now);
    return true;
  }
  // Why the phone counts as gone at now, though no send failed.
  std::optional<platform::Error> Lost(Clock::time_point now) {
    if (noRouteEnd_) return std::exchange(noRouteEnd_, std::nullopt);
    if (!watch_ || now < nextLook_) return std::nullopt;
    nextLook_ = now + LookEvery;
    bool unresolved = false;
    if (probe_) {
      platform::PresenceProbe::News news = probe_->Take();
      if (news.neighbour.linkAddress) presence_.LinkAddress(*news.neighbour.linkAddress, now);
      if (news.answered) presence_.Answered(now);
      unresolved = news.neighbour.failed;
      // Without a route here no probe goes out, and the silence is not the phone's.
      if (!route_.Spares(now, presence_.EverAnswered())) {
        if (presence_.Gone(now)) {
          return platform::Error(fmt::format("no answer to presence probes for {} s (the phone left the network)",
                                             std::chrono::duration_cast<std::chrono::seconds>(
                                                 PresenceWatch::GoneAfter).count()),
                                 platform::ErrorKind::Unreachable);
        }
        if (presence_.ProbeDue(now)) {
          probe_->Send();
          presence_.ProbeSent(now);
        }
      }
    }
    if (errorQueue_) {
      const platform::SendErrors errs = platform::TakeSendErrors(sock_.Descriptor());
      unresolved = errs.unresolvedHere > 0 || unresolved;
      // Reading the queue also clears the error the next send would have reported,
      // so a refusal read here counts as that send's failure would have.
      if (!unresolved && errs.count > errs.unresolvedHere && errs.last) {
        platform::Error refused = platform::SysError("write", errs.last->errnum);
        if (Gone(refused, now)) return refused;
      }
    }
    // A phone that answers probes is judged by them: one failed resolution may be a
    // disturbance of the network (forged replies), which costs a gap, not the stream.
    if (unresolved && !presence_.EverAnswered()) {
      return platform::Error(std::string(PhoneLeft), platform::ErrorKind::Unreachable);
    }
    return std::nullopt;
  }

  // A send failed at now for want of a route here: said once an outage, and counted
  // against the phone only once the outage no longer spares it.
  void NoRoute(int errnum, Clock::time_point now) {
    if (route_.Failed(now)) {
      platform::Log("WiFi: this desktop has no route to {} now; waiting for its address to come back", phone_);
    }
    if (route_.Spares(now, presence_.EverAnswered())) return;
    if (watch_->Failed(platform::ErrorKind::Unreachable, now) && !noRouteEnd_) {
      noRouteEnd_ = platform::SysError("write", errnum);
    }
  }
  void RouteBack() {
    const Clock::duration lasted = Clock::now() - *route_.Since();
    if (route_.Sent()) {
      platform::Log("WiFi: this desktop reaches {} again after {} s; the stream goes on", phone_,
                    platform::Fixed(std::chrono::duration<double>(lasted).count(), 1));
    }
  }

  // How often the kernel's reports are read: often enough to end within a moment
  // of the first failed resolution, rarely enough to cost nothing per packet.
  static constexpr Clock::duration LookEvery = std::chrono::milliseconds(250);
  // Refusals that began this soon after the start: the phone's port was never open.
  static constexpr Clock::duration RefusedAtOnceWithin = std::chrono::seconds(1);
  platform::UdpSocket& sock_;
  platform::Address target_;
  std::string phone_;  // the target's IP, for the lines
  std::function<void()> firstSent_;
  Clock::time_point started_;
  std::optional<PeerWatch> watch_;
  RouteOutage route_;
  std::optional<platform::Error> noRouteEnd_;  // the outage counted the phone gone
  std::optional<platform::PresenceProbe> probe_;
  PresenceWatch presence_;
  bool errorQueue_ = false;
  bool refusedAtOnce_ = false;
  bool appClosed_ = false;
  Clock::time_point nextLook_{};
};

}  // namespace sender
