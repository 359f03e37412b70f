#include "advertise/builtin.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "advertise/host_name.h"
#include "advertise/local_ipv4.h"
#include "advertise/local_source.h"
#include "advertise/pacer.h"
#include "platform/address_watch.h"
#include "platform/failing_reads.h"
#include "platform/net.h"
#include "platform/ticker.h"

namespace advertise {

namespace {

constexpr std::chrono::seconds AnnounceEvery{2};
constexpr std::chrono::milliseconds ReadDeadline{500};
constexpr size_t RecvBufferSize = 9000;

// The answer message for each address of each link, built when the links change,
// so that a send only picks one.
class Answers {
 public:
  Answers(std::string host, std::function<std::vector<uint8_t>(const proto::IPv4&, std::string_view)> build)
      : host_(std::move(host)), build_(std::move(build)) {}

  // True when links differ from the ones before.
  bool Update(std::vector<Link> links) {
    if (links == links_) return false;
    links_ = std::move(links);
    messages_.clear();
    for (const Link& l : links_) {
      for (const platform::Interface::V4& a : l.ipv4) messages_.push_back({l.index, a.addr, build_(ToIPv4(a.addr), host_)});
    }
    return true;
  }
  const std::vector<Link>& links() const { return links_; }
  bool Has(unsigned index) const {
    for (const Link& l : links_) {
      if (l.index == index) return true;
    }
    return false;
  }
  const std::vector<uint8_t>& For(unsigned index, uint32_t addr) const {
    for (const Message& m : messages_) {
      if (m.index == index && m.addr == addr) return m.bytes;
    }
    return messages_.front().bytes;  // not reached: every address of links_ has one
  }

 private:
  struct Message {
    unsigned index;
    uint32_t addr;
    std::vector<uint8_t> bytes;
  };
  std::string host_;
  std::function<std::vector<uint8_t>(const proto::IPv4&, std::string_view)> build_;
  std::vector<Link> links_;
  std::vector<Message> messages_;
};

// Who asked last: the answer on that link gives the address of the asker's subnet.
struct Asker {
  unsigned index;
  uint32_t addr;
};

}  // namespace

std::vector<uint8_t> BuiltinPublisher::buildResponse(const proto::IPv4& ip, std::string_view host) const {
  return proto::BuildResponse(instance_, port_, ip, host);
}

Outcome BuiltinPublisher::Run(const platform::Context& ctx) const { return serve(ctx, false); }

Outcome BuiltinPublisher::WaitAndRun(const platform::Context& ctx) const { return serve(ctx, true); }

Outcome BuiltinPublisher::serve(const platform::Context& ctx, bool waitForAddress) const {
  using Clock = AnswerPacer::Clock;
  // Opened before the first listing, so no change after it is missed. Without it the
  // listing on every tick still follows the addresses, 2 s late at most.
  auto opened = platform::AddressWatch::Open();
  platform::AddressWatch watch = opened.ok() ? std::move(opened).value() : platform::AddressWatch{};

  auto listed = platform::Interfaces();
  if (!listed.ok()) return Outcome{platform::Error::Wrap("builtin responder", listed.error())};
  std::vector<Link> links = PublishedLinks(listed.value());
  if (links.empty() && !waitForAddress) {
    Outcome out{platform::Error::Wrap("builtin responder", NoAddress())};
    out.waiting = true;
    return out;
  }

  auto sock = platform::UdpSocket::ListenLinks(proto::MdnsPort);
  if (!sock.ok()) return Outcome{platform::Error::Wrap("builtin listen mdns", sock.error())};
  const platform::Address group = platform::Address::IPv4(proto::MdnsGroup, proto::MdnsPort);
  Answers answers(HostName(instance_), [this](const proto::IPv4& ip, std::string_view host) {
    return buildResponse(ip, host);
  });
  // Joins the group on every link; a link that went away in between fails alone.
  auto join = [&]() -> platform::Status {
    platform::Status last;
    bool joined = false;
    for (const Link& l : answers.links()) {
      platform::Status st = sock->JoinGroup(proto::MdnsGroup, l.index);
      if (st.ok()) joined = true;
      else last = st;
    }
    return joined ? platform::Status{} : last;
  };
  answers.Update(std::move(links));
  if (platform::Status st = join(); !st.ok()) {
    return Outcome{platform::Error::Wrap("builtin listen mdns", st.error())};
  }
  auto relist = [&]() -> bool {
    auto now = platform::Interfaces();
    if (!now.ok()) return false;  // the links as they were, until a listing works
    if (!answers.Update(PublishedLinks(now.value()))) return false;
    (void)join();
    return true;
  };

  platform::Ticker ticker(AnnounceEvery);
  AnswerPacer pacer;
  std::optional<Asker> asker;
  // Every link hears its own address. A failed send is retried by the next announcement.
  auto announce = [&](Clock::time_point now) {
    for (const Link& l : answers.links()) {
      const uint32_t addr = asker && asker->index == l.index ? AddressFor(l, asker->addr) : l.ipv4.front().addr;
      (void)sock->SendToVia(answers.For(l.index, addr), group, l.index, addr);
    }
    pacer.Sent(now);
    asker.reset();
  };
  announce(Clock::now());

  LocalPeers peers;
  std::vector<uint8_t> buf(RecvBufferSize);
  platform::Address from;
  platform::FailingReads failing;
  for (;;) {
    if (ctx.Done()) return Outcome{ctx.Err()};
    bool changed = false;
    if (ticker.Pending()) {
      pacer.Want();
      changed = true;
    }
    if (watch.TakeChanged()) changed = true;
    // A new or changed address is announced at once (the pacer allowing).
    if (changed && relist()) pacer.Want();
    const Clock::time_point now = Clock::now();
    if (pacer.Due(now)) announce(now);

    pollfd fds[3] = {{sock->Descriptor(), POLLIN, 0}, {watch.Descriptor(), POLLIN, 0}, {ticker.Descriptor(), POLLIN, 0}};
    const platform::WaitResult w = platform::WaitAny(ctx, fds, pacer.Wait(now, ReadDeadline));
    if (w == platform::WaitResult::Canceled || w == platform::WaitResult::Timeout) continue;
    if (w == platform::WaitResult::Ready && fds[0].revents == 0) continue;
    unsigned ifindex = 0;
    auto n = w == platform::WaitResult::Error ? platform::Result<size_t>(platform::SysError("poll", errno))
                                               : sock->RecvFromOn(ctx, buf, &from, &ifindex, platform::Duration(0));
    if (!n.ok()) {
      if (n.error().IsCanceled() || n.error().Is(platform::ErrorKind::Timeout)) continue;
      if (failing.Failed(ctx)) return Outcome{platform::Error::Wrap("builtin read mdns", n.error())};
      continue;
    }
    failing.Succeeded();
    // A send already on its way answers this datagram too.
    if (pacer.Wanted()) continue;
    if (!proto::IsServiceQuery(std::span<const uint8_t>(buf.data(), n.value()))) continue;
    // Only the local network may ask: anyone else could use us to flood the link.
    if (!peers.Accepts(from)) continue;
    // A link without an address of ours has nothing to be told.
    if (ifindex != 0 && !answers.Has(ifindex)) continue;
    pacer.Want();
    asker = Asker{ifindex, from.IPv4HostOrder()};
  }
}

}  // namespace advertise
