#pragma once
// The kernel's neighbour table, watched for one IPv4 address: the address-resolution
// state of a host on the local network. When the host stops answering (it left the
// network, its link went down), the kernel's probes go unanswered and it marks the
// entry failed, about 3 s after it began to ask. When the host answers, the entry
// is confirmed reachable, with the host's link-layer address. Reading the table
// needs no privilege.

#include <cstdint>
#include <optional>

#include "platform/core/error.h"
#include "platform/core/fd.h"

namespace platform {

// What the table said about the address since the last look.
struct NeighbourNews {
  bool failed = false;     // the kernel gave up resolving the address
  bool reachable = false;  // the kernel confirmed the address (the host answered it)
  // The kernel is checking the address, or will at the next packet to it (it says
  // reachable or failed within about 8 s).
  bool checking = false;
  // The link-layer address the entry holds after the latest change (0: none, as in
  // a failed or unresolved entry); empty when nothing changed.
  std::optional<uint64_t> linkAddress;
};

class NeighbourWatch {
 public:
  NeighbourWatch() = default;
  // Watches the entry for ipv4 (host byte order) from now on.
  static Result<NeighbourWatch> Open(uint32_t ipv4HostOrder);

  // Asks for the entry as it stands; the answer comes with the next Take.
  void AskNow();

  // Reads the changes reported since the last call, never waiting.
  NeighbourNews Take();
  // True when in one of them the kernel gave up resolving the address.
  bool TakeFailed() { return Take().failed; }

  int Descriptor() const { return fd_.get(); }

 private:
  NeighbourWatch(Fd fd, uint32_t addrNet) : fd_(std::move(fd)), addrNet_(addrNet) {}
  Fd fd_;
  uint32_t addrNet_ = 0;  // network byte order, as the table reports it
};

}  // namespace platform
