/*
 * Tests the parsing of host and port text into addresses, and TCP connections over the loopback
 * interface. The address tests go from text to an address and back, or check which kind of error
 * comes out. The connection tests share one pattern: a listener on port 0, for which the kernel
 * picks a free port, a client that dials the port the listener reports, and where needed an
 * accepted server end. Dialling before Accept works on one thread because the kernel completes the
 * connection and queues it.
 */
#include "platform/net/address.h"
#include "platform/net/resolve.h"
#include "platform/net/tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Address, PrintsIPv6InBrackets) {
  auto v4 = platform::Resolve("127.0.0.1:5000", SOCK_DGRAM);
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->ToString(), "127.0.0.1:5000");
  auto v6 = platform::Resolve("[::1]:5000", SOCK_DGRAM);
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->ToString(), "[::1]:5000");
}

TEST(Address, SplitHostPortErrors) {
  // In order: no port at all, a bracketed host without a port, an unbracketed IPv6 host whose last
  // colon is ambiguous, and a closing bracket followed by something other than a colon.
  for (const char* bad : {"localhost", "[::1]", "::1:80", "[::1]x80"}) {
    EXPECT_FALSE(platform::SplitHostPort(bad).ok()) << bad;
  }
  // An empty host is no error when splitting; it comes back as an empty first half.
  auto ok = platform::SplitHostPort(":80");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->first, "");
  EXPECT_EQ(ok->second, "80");
}

TEST(Address, PortsAbove65535DoNotResolve) {
  // 65535 is the largest value 16 bits hold and 65536 the first that must fail. Leading zeros show
  // that the value counts, not the number of digits. 18446744073709551617 is 2^64 + 1, which would
  // wrap to port 1 in a 64-bit sum that did not check for overflow.
  struct Case {
    const char* hostport;
    int port;  // -1: invalid
  } cases[] = {
      {"127.0.0.1:65535", 65535}, {"127.0.0.1:0", 0},          {"127.0.0.1:65536", -1},
      {"127.0.0.1:99999", -1},    {"[::1]:70000", -1},         {"127.0.0.1:000065535", 65535},
      {"127.0.0.1:18446744073709551617", -1},
  };
  for (const auto& c : cases) {
    auto a = platform::Resolve(c.hostport, SOCK_DGRAM);
    if (c.port < 0) {
      // The streamed text is evaluated only when the assertion fails, which is just when there is
      // an address to print.
      ASSERT_FALSE(a.ok()) << c.hostport << " resolved to " << a->ToString();
      EXPECT_EQ(a.error().Message(), std::string("address ") + c.hostport + ": invalid port");
      EXPECT_TRUE(a.error().Is(platform::ErrorKind::Invalid));
    } else {
      ASSERT_TRUE(a.ok()) << c.hostport << ": " << a.error().Message();
      EXPECT_EQ(a->Port(), c.port);
    }
  }
}

TEST(Address, NameLookup) {
  auto ctx = platform::Context::Background();
  // localhost comes from the hosts file: a lookup that ends at once.
  auto a = platform::Resolve(*ctx, "localhost:5000", SOCK_DGRAM);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->Port(), 5000);
  EXPECT_TRUE(a->IsIPv4() ? a->IPv4HostOrder() == 0x7f000001 : a->IP() == "::1") << a->ToString();

  // A context that has ended abandons a name lookup, but not a literal.
  auto ended = platform::Context::Background();
  ended->Cancel();
  auto name = platform::Resolve(*ended, "localhost:5000", SOCK_DGRAM);
  ASSERT_FALSE(name.ok());
  EXPECT_TRUE(name.error().IsCanceled()) << name.error().Message();
  auto literal = platform::Resolve(*ended, "127.0.0.1:5000", SOCK_DGRAM);
  ASSERT_TRUE(literal.ok()) << literal.error().Message();
}

TEST(Tcp, GatherWriteArrivesInOrder) {
  auto ctx = platform::Context::Background();
  auto ln = platform::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(ln.ok());
  auto client = platform::TcpConn::Dial(*ctx, "127.0.0.1:" + std::to_string(ln->Port()));
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto server = ln->Accept(*ctx, 5s);
  ASSERT_TRUE(server.ok());

  uint8_t a[2] = {0x0F, 0x08};
  std::string b(3848, 'x');
  iovec parts[2] = {{a, 2}, {b.data(), b.size()}};
  ASSERT_TRUE(client->WriteAll(*ctx, parts, 5s).ok());
  // Closing gives the server its end of stream; the loop below stops on that zero-length read.
  client->Close();

  std::string got;
  uint8_t buf[4096];
  // TCP keeps no boundaries between writes, so the 2 + 3848 bytes may arrive in any number of
  // reads and are collected before they are compared.
  for (;;) {
    auto n = server->Read(*ctx, buf, 5s);
    ASSERT_TRUE(n.ok());
    if (n.value() == 0) break;
    got.append(reinterpret_cast<char*>(buf), n.value());
  }
  ASSERT_EQ(got.size(), 3850u);
  EXPECT_EQ(static_cast<uint8_t>(got[0]), 0x0F);
  EXPECT_EQ(static_cast<uint8_t>(got[1]), 0x08);
}

TEST(Tcp, StalledPeerFailsWriteAndCancelEndsIt) {
  auto ctx = platform::Context::Background();
  auto ln = platform::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(ln.ok());
  auto client = platform::TcpConn::Dial(*ctx, "127.0.0.1:" + std::to_string(ln->Port()));
  ASSERT_TRUE(client.ok());
  auto server = ln->Accept(*ctx, 5s);  // accepted, never read
  ASSERT_TRUE(server.ok());

  std::string chunk(1 << 16, 'x');
  iovec part{chunk.data(), chunk.size()};
  platform::Status st;
  // The writes succeed until the socket buffers on both sides are full. The count is only a bound:
  // 10000 chunks of 64 KiB are 625 MiB, so the loop cannot run forever.
  for (int i = 0; i < 10000 && st.ok(); ++i) st = client->WriteAll(*ctx, {&part, 1}, 200ms);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "write: no progress for 200ms");

  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    ctx->Cancel();
  });
  // The old failure has to be cleared or the loop would not run at all. The buffers are still
  // full, so this write stalls too, and the cancel from the thread ends it.
  st = {};
  for (int i = 0; i < 10000 && st.ok(); ++i) st = client->WriteAll(*ctx, {&part, 1}, platform::Duration(-1));
  // The join comes before the assertions because a failed ASSERT returns at once, and destroying a
  // thread that is still joinable terminates the program.
  t.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().IsCanceled());
}

TEST(Tcp, RefusedConnectReportsSystemError) {
  auto ctx = platform::Context::Background();
  auto ln = platform::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(ln.ok());
  std::string addr = "127.0.0.1:" + std::to_string(ln->Port());
  // The new listener is opened while the old one still holds its port, so it gets a different one
  // and nobody is left listening at addr.
  ln = platform::TcpListener::Listen("127.0.0.1", 0);  // the first listener is closed now
  auto c = platform::TcpConn::Dial(*ctx, addr);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "connect: connection refused");
}

}  // namespace
