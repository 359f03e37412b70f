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
#include "platform/netlink/address_watch.h"
#include "platform/core/failing_reads.h"
#include "platform/net/address.h"
#include "platform/net/udp.h"
#include "platform/net/interfaces.h"
#include "platform/core/ticker.h"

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

// The addresses links are advertised on, as the log says them.
std::vector<std::string> AddressesOf(const std::vector<Link>& links) {
  std::vector<std::string> out;
  for (const Link& l : links) {
    for (const platform::Interface::V4& a : l.ipv4) out.push_back(platform::Address::IPv4(a.addr, 0).IP());
  }
  return out;
}

// Who asked last: the answer on that link gives the address of the asker's subnet.
struct Asker {
  unsigned index;
  uint32_t addr;
};

using Clock = AnswerPacer::Clock;

// Joins the group on every link; a link that went away in between fails alone.
platform::Status JoinLinks(platform::UdpSocket& sock, const Answers& answers) {
  platform::Status last;
  bool joined = false;
  for (const Link& l : answers.links()) {
    platform::Status st = sock.JoinGroup(proto::MdnsGroup, l.index);
    if (st.ok()) joined = true;
    else last = st;
  }
  return joined ? platform::Status{} : last;
}

// The responder on its joined socket: announcements on the ticker and on address
// changes, answers to the queries of the local network.
class AnswerLoop {
 public:
  AnswerLoop(const platform::Context& ctx, platform::UdpSocket& sock, platform::AddressWatch& watch, Answers& answers,
             const BuiltinPublisher::AddressesHook& onAddresses)
      : ctx_(ctx), sock_(sock), watch_(watch), answers_(answers), onAddresses_(onAddresses) {}

  Outcome Run();

 private:
  bool Relist();
  void Announce(Clock::time_point now);
  void FollowChanges();
  void Consider(size_t n, unsigned ifindex);

  const platform::Context& ctx_;
  platform::UdpSocket& sock_;
  platform::AddressWatch& watch_;
  Answers& answers_;
  const BuiltinPublisher::AddressesHook& onAddresses_;
  const platform::Address group_ = platform::Address::IPv4(proto::MdnsGroup, proto::MdnsPort);
  platform::Ticker ticker_{AnnounceEvery};
  AnswerPacer pacer_;
  std::optional<Asker> asker_;
  LocalPeers peers_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(RecvBufferSize);
  platform::Address from_;
  platform::FailingReads failing_;
};

Outcome AnswerLoop::Run() {
  Announce(Clock::now());
  for (;;) {
    if (ctx_.Done()) return Outcome{ctx_.Err()};
    FollowChanges();
    const Clock::time_point now = Clock::now();
    if (pacer_.Due(now)) Announce(now);

    pollfd fds[3] = {{sock_.Descriptor(), POLLIN, 0}, {watch_.Descriptor(), POLLIN, 0}, {ticker_.Descriptor(), POLLIN, 0}};
    const platform::WaitResult w = platform::WaitAny(ctx_, fds, pacer_.Wait(now, ReadDeadline));
    if (w == platform::WaitResult::Canceled || w == platform::WaitResult::Timeout) continue;
    if (w == platform::WaitResult::Ready && fds[0].revents == 0) continue;
    unsigned ifindex = 0;
    auto n = w == platform::WaitResult::Error ? platform::Result<size_t>(platform::SysError("poll", errno))
                                               : sock_.RecvFromOn(ctx_, buf_, &from_, &ifindex, platform::Duration(0));
    if (!n.ok()) {
      if (n.error().IsCanceled() || n.error().Is(platform::ErrorKind::Timeout)) continue;
      if (failing_.Failed(ctx_)) return Outcome{platform::Error::Wrap("builtin read mdns", n.error())};
      continue;
    }
    failing_.Succeeded();
    Consider(n.value(), ifindex);
  }
}

bool AnswerLoop::Relist() {
  auto now = platform::Interfaces();
  if (!now.ok()) return false;  // the links as they were, until a listing works
  if (!answers_.Update(PublishedLinks(now.value()))) return false;
  (void)JoinLinks(sock_, answers_);
  if (onAddresses_) onAddresses_(AddressesOf(answers_.links()));
  return true;
}

// Every link hears its own address. A failed send is retried by the next announcement.
void AnswerLoop::Announce(Clock::time_point now) {
  for (const Link& l : answers_.links()) {
    const uint32_t addr = asker_ && asker_->index == l.index ? AddressFor(l, asker_->addr) : l.ipv4.front().addr;
    (void)sock_.SendToVia(answers_.For(l.index, addr), group_, l.index, addr);
  }
  pacer_.Sent(now);
  asker_.reset();
}

// The links listed again on each tick and on news of the address watch.
void AnswerLoop::FollowChanges() {
  bool changed = false;
  if (ticker_.Pending()) {
    pacer_.Want();
    changed = true;
  }
  if (watch_.TakeChanged()) changed = true;
  // A new or changed address is announced at once (the pacer allowing).
  if (changed && Relist()) pacer_.Want();
}

// One datagram of n bytes from from_, arrived on link ifindex: a query that wants
// an answer.
void AnswerLoop::Consider(size_t n, unsigned ifindex) {
  // A send already on its way answers this datagram too.
  if (pacer_.Wanted()) return;
  if (!proto::IsServiceQuery(std::span<const uint8_t>(buf_.data(), n))) return;
  // Only the local network may ask: anyone else could use us to flood the link.
  if (!peers_.Accepts(from_)) return;
  // A link without an address of ours has nothing to be told.
  if (ifindex != 0 && !answers_.Has(ifindex)) return;
  pacer_.Want();
  asker_ = Asker{ifindex, from_.IPv4HostOrder()};
}

}  // namespace

std::vector<uint8_t> BuiltinPublisher::buildResponse(const proto::IPv4& ip, std::string_view host) const {
  return proto::BuildResponse(instance_, port_, ip, host);
}

Outcome BuiltinPublisher::Run(const platform::Context& ctx) const { return serve(ctx, false); }

Outcome BuiltinPublisher::WaitAndRun(const platform::Context& ctx) const { return serve(ctx, true); }

Outcome BuiltinPublisher::serve(const platform::Context& ctx, bool waitForAddress) const {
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
  Answers answers(HostName(instance_), [this](const proto::IPv4& ip, std::string_view host) {
    return buildResponse(ip, host);
  });
  answers.Update(std::move(links));
  if (platform::Status st = JoinLinks(sock.value(), answers); !st.ok()) {
    return Outcome{platform::Error::Wrap("builtin listen mdns", st.error())};
  }
  if (onAddresses_) onAddresses_(AddressesOf(answers.links()));
  return AnswerLoop(ctx, sock.value(), watch, answers, onAddresses_).Run();
}

}  // namespace advertise
