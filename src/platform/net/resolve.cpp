#include "platform/net/resolve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/text/format.h"
#include "platform/text/text.h"
#include "platform/core/wakeup.h"
#include "platform/net/address.h"

namespace platform {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto bad = [&](std::string_view why) {
    return Error(fmt::format("address {}: {}", hp, why));
  };
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return bad("missing port in address");
    std::string_view port = hp.substr(close + 2);
    if (port.find(':') != std::string_view::npos) return bad("too many colons in address");
    return std::pair{std::string(hp.substr(1, close - 1)), std::string(port)};
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = hp.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
  if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos)
    return bad("unexpected bracket in address");
  return std::pair{std::string(host), std::string(hp.substr(colon + 1))};
}

namespace {

std::string LookupError(std::string_view hostport, int rc, int errnum) {
  const std::string why = LowerFirst(rc == EAI_SYSTEM ? SysMessage(errnum) : gai_strerror(rc));
  return fmt::format("lookup {}: {}", hostport, why);
}

// The addresses of a lookup's result, IPv4 first.
Result<std::vector<Address>> Collect(std::string_view hostport, const addrinfo* res) {
  std::vector<Address> v4, v6;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    Address a = Address::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    (a.IsIPv4() ? v4 : v6).push_back(a);
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  if (v4.empty()) return Error(fmt::format("lookup {}: no suitable address found", hostport), ErrorKind::NotFound);
  return v4;
}

// One name lookup running in the resolver's own threads. The caller and the
// completion callback share it, so a caller whose context ends can leave at once
// while the lookup finishes on its own; the last of the two frees it.
struct Lookup {
  std::string host;
  std::string service;
  addrinfo hints{};
  gaicb req{};
  Wakeup done;  // readable once the lookup has completed

  ~Lookup() {
    if (req.ar_result) freeaddrinfo(req.ar_result);
  }
};

void LookupDone(sigval v) {
  auto* ref = static_cast<std::shared_ptr<Lookup>*>(v.sival_ptr);
  (*ref)->done.Notify();
  delete ref;
}

// Looks the name up through getaddrinfo_a, waiting on its completion beside ctx.
Result<std::vector<Address>> LookupName(const Context& ctx, std::string_view hostport, const std::string& host,
                                        const std::string& service, const addrinfo& hints) {
  if (ctx.Done()) return ctx.Err();
  auto lk = std::make_shared<Lookup>();
  lk->host = host;
  lk->service = service;
  lk->hints = hints;
  lk->req.ar_name = lk->host.c_str();
  lk->req.ar_service = lk->service.c_str();
  lk->req.ar_request = &lk->hints;

  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD;
  ev.sigev_notify_function = LookupDone;
  auto* callbackRef = new std::shared_ptr<Lookup>(lk);
  ev.sigev_value.sival_ptr = callbackRef;
  gaicb* list[1] = {&lk->req};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &ev); rc != 0) {
    delete callbackRef;
    return Error(LookupError(hostport, rc, errno));
  }

  pollfd fd{lk->done.Descriptor(), POLLIN, 0};
  const WaitResult w = WaitAny(ctx, {&fd, 1}, Duration(-1));
  if (w != WaitResult::Ready) {
    // A request still queued is dropped and never completes: its reference is ours
    // to free. One already running completes later and frees its own.
    if (gai_cancel(&lk->req) == EAI_CANCELED) delete callbackRef;
    if (w == WaitResult::Canceled) return ctx.Err();
    return SysError("poll", errno);
  }
  const int rc = gai_error(&lk->req);
  if (rc != 0) return Error(LookupError(hostport, rc, EIO), rc == EAI_NONAME ? ErrorKind::NotFound : ErrorKind::Other);
  return Collect(hostport, lk->req.ar_result);
}

}  // namespace

Result<std::vector<Address>> ResolveAll(const Context& ctx, std::string_view hostport, int socktype) {
  auto split = SplitHostPort(hostport);
  if (!split.ok()) return split.error();
  auto [host, port] = split.value();
  // The resolver would keep only the low 16 bits of a number too large for a port.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
    uint32_t n = 0;
    for (char c : port) {
      n = n * 10 + static_cast<uint32_t>(c - '0');
      if (n > 65535) return Error(fmt::format("address {}: invalid port", hostport), ErrorKind::Invalid);
    }
  }
  const std::string service = port.empty() ? std::string(1, '0') : port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  // An empty host means this machine; a literal address needs no lookup (a service
  // name is read from the local services file).
  hints.ai_flags = host.empty() ? AI_PASSIVE : AI_NUMERICHOST;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc == 0) {
    auto addrs = Collect(hostport, res);
    freeaddrinfo(res);
    return addrs;
  }
  if (rc != EAI_NONAME || host.empty()) return Error(LookupError(hostport, rc, errno));
  hints.ai_flags = 0;
  return LookupName(ctx, hostport, host, service, hints);
}

Result<Address> Resolve(const Context& ctx, std::string_view hostport, int socktype) {
  auto all = ResolveAll(ctx, hostport, socktype);
  if (!all.ok()) return all.error();
  return all->front();
}

Result<Address> Resolve(std::string_view hostport, int socktype) {
  return Resolve(Context::Never(), hostport, socktype);
}

}  // namespace platform
