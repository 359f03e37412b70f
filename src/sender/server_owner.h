#pragma once
// Whether the adb server is one the USB path may stream through. Any local user can
// end the adb server (`adb kill-server` is a message on its loopback port) and start
// one of its own on the same port, with a device of its own; that server then sets
// up our forward and owns both ends of it, so the forward check alone passes. Only
// a server of this user, or root's (`sudo adb start-server`), is used.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/error.h"

namespace sender {

// adb's server port, as adb works it out from its environment, and who listens there.
struct ServerListener {
  std::optional<uint16_t> port;  // nullopt: the server is not on a TCP port; nothing asked
  platform::Result<std::optional<uid_t>> owner = std::optional<uid_t>{};

  // The user the server runs as: the listener's owner, or ours when none is known.
  uid_t RunsAs() const;
};
ServerListener FindServerListener();

// The uid of another user who runs the server, found as the owner of the listener
// on its port; nullopt when the server may be used: it is ours or root's, nothing
// is seen listening, or the kernel could not be asked (as before this check).
std::optional<uid_t> ForeignServerOwner(const platform::Result<std::optional<uid_t>>& listener, uid_t self);

// Says a foreign server once per change of its owner; a server that may be used
// again lets the next foreign one be said again.
class ServerOwnerNotes {
 public:
  // The line to log for this pass, if any.
  std::optional<std::string> Update(uint16_t port, std::optional<uid_t> foreign);

 private:
  std::optional<uid_t> said_;
  uint16_t port_ = 0;
};

}  // namespace sender
