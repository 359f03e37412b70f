/*
 * Tests the walking and receiving of netlink messages without a real netlink socket. Lay turns a
 * short list of Msg into the bytes of one datagram. The table test hands those bytes straight to
 * Walk, while the fixture sends them through a socket pair to Receive. In both, a callback counts
 * the messages that reach the visitor, and the result tells how the reading ended.
 */
#include "platform/netlink/netlink.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/core/fd.h"

namespace {

using platform::netlink::Received;
using platform::netlink::Until;

constexpr uint16_t Data = 100;  // any type of the caller's own

// Messages laid out as the kernel sends them: each padded to 4 bytes, the last
// one's length left as given.
struct Msg {
  uint16_t type;
  uint32_t payload = 4;  // bytes after the header
  int32_t code = 0;      // the first 4 payload bytes (an NLMSG_ERROR's error)
  int32_t lenDelta = 0;  // added to the header's length, to lie about it
};

// Appends each message at an aligned offset, zero-filled, then drops cut bytes from the end; cut
// must not exceed the total. For {Data}, {Data, 5} the sizes are 20 and 21 padded to 24, 44 in
// all, and a cut of 3 leaves the last message at exactly its 21 bytes.
std::vector<std::byte> Lay(const std::vector<Msg>& msgs, size_t cut = 0) {
  std::vector<std::byte> out;
  for (const Msg& m : msgs) {
    const size_t at = out.size();
    out.resize(at + NLMSG_ALIGN(NLMSG_LENGTH(m.payload)));
    nlmsghdr h{};
    // The sum is signed so that a negative lenDelta works: 20 - 8 gives 12, less than the 16-byte
    // header.
    h.nlmsg_len = static_cast<uint32_t>(static_cast<int32_t>(NLMSG_LENGTH(m.payload)) + m.lenDelta);
    h.nlmsg_type = m.type;
    std::memcpy(out.data() + at, &h, sizeof h);
    // A payload under 4 bytes has no room for the code, and copying it could write past the end of
    // the buffer.
    if (m.payload >= sizeof m.code) std::memcpy(out.data() + at + NLMSG_HDRLEN, &m.code, sizeof m.code);
  }
  out.resize(out.size() - cut);
  return out;
}

struct WalkCase {
  const char* name;
  std::vector<Msg> msgs;
  size_t cut;  // bytes cut off the end, as a datagram too big for the buffer is
  size_t visited;
  bool done;
  int error;
};

TEST(NetlinkWalk, Table) {
  // Malformed input just stops the walk, with neither done nor an error. A 20-byte and an 80-byte
  // message cut by 8 leave 72 bytes for the second, so only the first is visited; two of 20 cut by
  // 10 leave 10, too few for a header. An error message carries a negative errno, reported as
  // positive, and a zero code or a missing one becomes EPROTO.
  const WalkCase cases[] = {
      {"parts then the end of a dump", {{Data}, {Data, 9}, {NLMSG_DONE}}, 0, 2, true, 0},
      {"nothing after the end is visited", {{Data}, {NLMSG_DONE}, {Data}}, 0, 1, true, 0},
      {"an unpadded last message", {{Data}, {Data, 5}}, 3, 2, false, 0},
      {"a message cut short", {{Data}, {Data, 64}}, 8, 1, false, 0},
      {"a length past the buffer", {{Data}, {Data, 4, 0, 4}}, 0, 1, false, 0},
      {"a length shorter than a header", {{Data, 4, 0, -8}, {Data}}, 0, 0, false, 0},
      {"a header cut short", {{Data}, {Data}}, 10, 1, false, 0},
      {"the kernel's error", {{Data}, {NLMSG_ERROR, 20, -EACCES}, {Data}}, 0, 1, false, EACCES},
      {"an acknowledgement where an answer was due", {{NLMSG_ERROR, 20, 0}}, 0, 0, false, EPROTO},
      {"an error too short to hold its code", {{NLMSG_ERROR, 0}}, 0, 0, false, EPROTO},
      {"empty", {}, 0, 0, false, 0},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::byte> buf = Lay(c.msgs, c.cut);
    size_t visited = 0;
    auto walked = platform::netlink::Walk(buf, [&](const nlmsghdr& h) {
      // The end and error messages must not reach the visitor.
      EXPECT_EQ(h.nlmsg_type, Data);
      ++visited;
    });
    EXPECT_EQ(visited, c.visited);
    EXPECT_EQ(walked.done, c.done);
    EXPECT_EQ(walked.error, c.error);
  }
}

// Receive over a datagram socket pair, the far end playing the kernel.
class NetlinkReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    // Datagrams keep each Send as one separate read, as netlink does. Non-blocking ends make a
    // plain read of an empty queue fail at once instead of hanging.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    ours_ = platform::Fd(sv[0]);
    kernel_ = platform::Fd(sv[1]);
  }
  // A failed ASSERT in here leaves only this helper; the calling test goes on.
  void Send(const std::vector<Msg>& msgs) {
    const auto buf = Lay(msgs);
    ASSERT_EQ(send(kernel_.get(), buf.data(), buf.size(), 0), static_cast<ssize_t>(buf.size()));
  }
  // The count starts over with each call, so visited_ describes the latest read alone.
  Received Read(Until until) {
    visited_ = 0;
    return platform::netlink::Receive(ours_.get(), until, [&](const nlmsghdr&) { ++visited_; });
  }
  platform::Fd ours_, kernel_;
  size_t visited_ = 0;
};

TEST_F(NetlinkReceive, AnAnswerInPartsEndsAtItsEnd) {
  Send({{Data}, {Data}});
  Send({{Data}, {NLMSG_DONE}});
  Send({{Data}});  // a notification after the answer stays for the next read
  EXPECT_EQ(Read(Until::Answered).end, Received::End::Answered);
  // Two from the first datagram and one from the second; the end marker is not counted.
  EXPECT_EQ(visited_, 3u);
  EXPECT_EQ(Read(Until::Drained).end, Received::End::Drained);
  EXPECT_EQ(visited_, 1u);
}

TEST_F(NetlinkReceive, AnAnswerFailsOnTheKernelsErrorOrAnEmptyRead) {
  Send({{Data}});
  Send({{NLMSG_ERROR, 20, -ENOENT}});
  auto got = Read(Until::Answered);
  EXPECT_EQ(got.end, Received::End::Failed);
  EXPECT_EQ(got.error, ENOENT);
  EXPECT_EQ(visited_, 1u);

  // On a datagram socket an empty message is delivered as a read of 0 bytes. It is no end of
  // stream, and as part of an answer it is a protocol error.
  ASSERT_EQ(send(kernel_.get(), "", 0, 0), 0);
  got = Read(Until::Answered);
  EXPECT_EQ(got.end, Received::End::Failed);
  EXPECT_EQ(got.error, EPROTO);
}

// Neither the end marker nor EBUSY stops this mode, so the count is 1 + 0 + 2 = 3. The second read
// finds the queue empty and still ends as Drained.
TEST_F(NetlinkReceive, AWatchReadsPastAnAnswersEndAndErrorsUntilNothingIsLeft) {
  Send({{Data}, {NLMSG_DONE}});
  Send({{NLMSG_ERROR, 20, -EBUSY}});
  Send({{Data}, {Data}});
  auto got = Read(Until::Drained);
  EXPECT_EQ(got.end, Received::End::Drained);
  EXPECT_FALSE(got.lost);
  EXPECT_EQ(visited_, 3u);
  EXPECT_EQ(Read(Until::Drained).end, Received::End::Drained);
  EXPECT_EQ(visited_, 0u);
}

TEST(NetlinkReceiveFails, AFailedReadEndsAWatch) {
  // Descriptor -1 makes the read fail with EBADF, which must not pass for an empty queue.
  auto got = platform::netlink::Receive(-1, Until::Drained, [](const nlmsghdr&) {});
  EXPECT_EQ(got.end, Received::End::Failed);
  EXPECT_EQ(got.error, EBADF);
}

}  // namespace
