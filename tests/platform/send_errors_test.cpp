#include "platform/net/send_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/net/address.h"
#include "platform/net/udp.h"

namespace {

using platform::SendFault;

// Which failed sends say this host has no route (its address went, its link is
// down), which point at the phone's side, and which at neither. What the system
// gives when the address a socket sent from is gone, with the route still there
// or not, is "network is unreachable" on either kind of socket.
TEST(SendFault, OursThePhonesOrNeither) {
  struct Case {
    int errnum;
    SendFault want;
  } cases[] = {
      {ENETUNREACH, SendFault::Here},   {ENETDOWN, SendFault::Here},      {EADDRNOTAVAIL, SendFault::Here},
      {ECONNREFUSED, SendFault::Peer},  {EHOSTUNREACH, SendFault::Peer},  {EHOSTDOWN, SendFault::Peer},
      {ENOBUFS, SendFault::Neither},    {EMSGSIZE, SendFault::Neither},   {EPERM, SendFault::Neither},
      {EINVAL, SendFault::Neither},     {EAGAIN, SendFault::Neither},     {0, SendFault::Neither},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::FaultOf(c.errnum), c.want) << strerrorname_np(c.errnum);
}

// The unconnected sending socket still hears of refusals once it asks (a later send
// fails with them, and the queue holds them), and takes in no datagram.
TEST(ForSendingTo, ReportsRefusalsAndTakesInNothing) {
  // A loopback port nobody listens on.
  auto gone = platform::UdpSocket::Bind(platform::Address::IPv4(0x7f000001, 0));
  ASSERT_TRUE(gone.ok());
  const platform::Address closed = gone->LocalAddress().value();
  gone->Close();

  auto s = platform::UdpSocket::ForSendingTo(closed);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_TRUE(platform::WatchSendErrors(s->Descriptor()).ok());
  const uint8_t byte = 1;
  EXPECT_EQ(s->TrySendTo({&byte, 1}, closed), 0);
  EXPECT_EQ(s->TrySendTo({&byte, 1}, closed), ECONNREFUSED);
  EXPECT_EQ(s->TrySendTo({&byte, 1}, closed), 0);
  const platform::SendErrors errs = platform::TakeSendErrors(s->Descriptor());
  ASSERT_TRUE(errs.last);
  EXPECT_EQ(errs.last->errnum, ECONNREFUSED);
  EXPECT_EQ(errs.last->to.ToString(), closed.ToString());
  EXPECT_EQ(errs.unresolvedHere, 0u);

  // A datagram sent to its port is dropped, not queued.
  const platform::Address self = s->LocalAddress().value();
  auto other = platform::UdpSocket::Bind(platform::Address::IPv4(0x7f000001, 0));
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->SendTo({&byte, 1}, platform::Address::IPv4(0x7f000001, self.Port())).ok());
  uint8_t buf[4];
  platform::Address from;
  auto got = s->RecvFrom(*platform::Context::Background(), buf, &from, std::chrono::milliseconds(200));
  EXPECT_FALSE(got.ok());
}

}  // namespace
