/*
 * Turns the system's list, which has an entry for each address, into one Interface per name.
 * Entries without an IPv4 address still create their interface and set its flags.
 */
#include "platform/net/interfaces.h"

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

namespace platform {

Result<std::vector<Interface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return SysError("route ip+net: getifaddrs", errno);
  std::vector<Interface> out;
  // Finds the interface by name or appends it. The reference holds only until the next append,
  // which may move the elements, so the loop fetches it anew for each entry.
  auto find = [&](const char* name) -> Interface& {
    for (auto& i : out)
      if (i.name == name) return i;
    out.push_back(Interface{name, false, false, {}, if_nametoindex(name)});
    return out.back();
  };
  for (ifaddrs* ia = list; ia; ia = ia->ifa_next) {
    Interface& itf = find(ia->ifa_name);
    itf.up = (ia->ifa_flags & IFF_UP) != 0;
    itf.loopback = (ia->ifa_flags & IFF_LOOPBACK) != 0;
    if (ia->ifa_addr && ia->ifa_addr->sa_family == AF_INET) {
      uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(ia->ifa_addr)->sin_addr.s_addr);
      int prefix = 32;
      if (ia->ifa_netmask) prefix = __builtin_popcount(reinterpret_cast<sockaddr_in*>(ia->ifa_netmask)->sin_addr.s_addr);
      itf.ipv4.push_back({a, prefix});
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace platform
