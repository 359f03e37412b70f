#pragma once
// TCP connections and listeners. Every wait polls the socket beside the context's
// descriptors, so a cancelled context ends it at once.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/address.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/fd.h"

namespace platform {

class TcpConn {
 public:
  TcpConn() = default;
  explicit TcpConn(Fd fd) : fd_(std::move(fd)) {}
  // Connects to host:port (names resolved, each address tried in turn). No time
  // limit of its own; abandoned when ctx ends.
  static Result<TcpConn> Dial(const Context& ctx, std::string_view hostport);
  static Result<TcpConn> DialAddress(const Context& ctx, const Address& addr);

  // The most parts one WriteAll takes.
  static constexpr size_t MaxParts = 64;

  Status SetNoDelay();
  // Lets at most about bytes wait unsent in the kernel: writes beyond that block (or
  // return short) and the connection counts as writable only below it, so a peer
  // that stops reading holds back that much and not the whole send buffer.
  Status SetUnsentLimit(int bytes);
  // Whether a write would go through now, waiting at most timeout for it. Errors: the
  // context's error, or the poll failure.
  Result<bool> WaitWritable(const Context& ctx, Duration timeout);
  // Writes every byte of the parts with gather writes. Fails with the context's error
  // when ctx ends, and with "write: no progress for <stall>" when the peer accepts
  // nothing for stall (a negative stall waits without limit).
  Status WriteAll(const Context& ctx, std::span<const iovec> parts, Duration stall);
  // Reads what is there (at most buf's size), waiting at most timeout; 0 at end of stream.
  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf, Duration timeout);

  // True when the peer closes or resets the connection within d; false when it
  // stays open, sends data (which stays unread), or ctx ends first.
  bool ClosedWithin(const Context& ctx, Duration d) const;

  int Descriptor() const { return fd_.get(); }
  void Close() { fd_.reset(); }

 private:
  Fd fd_;
};

class TcpListener {
 public:
  // Listens on ip:port (port 0 picks one); ip "0.0.0.0" or "127.0.0.1" and the like.
  static Result<TcpListener> Listen(std::string_view ip, uint16_t port);
  Result<TcpConn> Accept(const Context& ctx, Duration timeout);
  uint16_t Port() const;
  int Descriptor() const { return fd_.get(); }

 private:
  explicit TcpListener(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace platform
