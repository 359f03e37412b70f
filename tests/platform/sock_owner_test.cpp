/*
 * Tests the lookup of which user owns a loopback socket, by port for a listener and by connected
 * descriptor for the peer. The test process opens both ends itself, so the expected owner is its
 * own user ID.
 */
#include "platform/netlink/sock_owner.h"
#include "platform/net/tcp.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

namespace {

using namespace std::chrono_literals;

TEST(SockOwner, ListenerAndPeerOfThisUser) {
  auto ln = platform::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(ln.ok());
  auto owner = platform::LoopbackListenerOwner(ln->Port());
  ASSERT_TRUE(owner.ok()) << owner.error().Message();
  EXPECT_EQ(*owner, getuid());

  auto ctx = platform::Context::WithTimeout(5s);
  auto conn = platform::TcpConn::Dial(*ctx, fmt::format("127.0.0.1:{}", ln->Port()));
  ASSERT_TRUE(conn.ok());
  // Not accepted yet: the socket waits in the listener's queue.
  auto queued = platform::PeerSocketOwner(conn.value().Descriptor());
  ASSERT_TRUE(queued.ok()) << queued.error().Message();
  EXPECT_EQ(*queued, getuid());
  auto accepted = ln->Accept(*ctx, 5s);
  ASSERT_TRUE(accepted.ok());
  auto peer = platform::PeerSocketOwner(conn.value().Descriptor());
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(*peer, getuid());
}

TEST(SockOwner, NobodyListening) {
  // The inner block closes the listener on leaving, which yields a port number that was just given
  // up.
  uint16_t port;
  {
    auto ln = platform::TcpListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(ln.ok());
    port = ln->Port();
  }
  auto owner = platform::LoopbackListenerOwner(port);
  // Finding no listener is a successful lookup with an empty answer, not an error.
  ASSERT_TRUE(owner.ok());
  EXPECT_FALSE(*owner);
}

}  // namespace
