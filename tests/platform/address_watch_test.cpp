#include "platform/netlink/address_watch.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/net/interfaces.h"

namespace {

bool SetLoopbackUp(bool up) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
    ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(s);
  return ok;
}

// In a network namespace of its own (a forked child, so the test's own stays as
// it is): quiet until a link changes, then one report that the next read clears,
// and the new state listed with its interface index.
TEST(AddressWatch, ReportsALinkThatComesUp) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);  // not root: nothing to test here
    auto watch = platform::AddressWatch::Open();
    if (!watch.ok()) _exit(1);
    if (watch->TakeChanged()) _exit(2);  // nothing happened yet
    if (!SetLoopbackUp(true)) _exit(3);
    if (!watch->TakeChanged()) _exit(4);
    if (watch->TakeChanged()) _exit(5);  // read once, reported once
    auto listed = platform::Interfaces();
    if (!listed.ok() || listed->size() != 1 || listed->front().index != if_nametoindex("lo") ||
        !listed->front().up || listed->front().ipv4.empty()) {
      _exit(6);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs root for a network namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed (see the child)";
}

TEST(AddressWatch, ANeverOpenedWatchReportsNothing) {
  platform::AddressWatch none;
  EXPECT_EQ(none.Descriptor(), -1);
  EXPECT_FALSE(none.TakeChanged());
}

}  // namespace
