#pragma once
// The host's IPv4 addresses and links, watched through rtnetlink: a descriptor that
// becomes readable when an address is added or removed or a link goes up or down,
// so a listener can list the interfaces again at once instead of on a timer.
// Reading these changes needs no privilege.

#include "platform/core/error.h"
#include "platform/core/fd.h"

namespace platform {

class AddressWatch {
 public:
  AddressWatch() = default;
  // Reports the changes from now on.
  static Result<AddressWatch> Open();

  // Reads the changes reported since the last call, never waiting. True when any
  // came, or when some were lost because nobody read in time. A watch whose socket
  // fails closes itself (Descriptor() is then -1) and reports a change once.
  bool TakeChanged();

  // -1 for a watch that was never opened.
  int Descriptor() const { return fd_.get(); }

 private:
  explicit AddressWatch(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace platform
