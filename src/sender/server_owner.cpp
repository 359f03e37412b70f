/*
 * Looks up which user owns the adb server's loopback port and words a notice when it is neither us
 * nor root.
 */
#include "sender/server_owner.h"

#include <unistd.h>

#include <fmt/format.h>

#include "platform/netlink/sock_owner.h"
#include "usb/adb_server.h"

namespace sender {

uid_t ServerListener::RunsAs() const {
  // With no port, a failed lookup or no owner found, our own uid is the answer.
  if (port && owner.ok() && owner.value()) return *owner.value();
  return getuid();
}

ServerListener FindServerListener() {
  ServerListener found;
  found.port = usb::ServerPortFromEnvironment();
  if (found.port) found.owner = platform::LoopbackListenerOwner(*found.port);
  return found;
}

std::optional<uid_t> ForeignServerOwner(const platform::Result<std::optional<uid_t>>& listener, uid_t self) {
  if (!listener.ok() || !listener.value()) return std::nullopt;
  const uid_t owner = *listener.value();
  if (owner == self || owner == 0) return std::nullopt;
  return owner;
}

std::optional<std::string> ServerOwnerNotes::Update(uint16_t port, std::optional<uid_t> foreign) {
  if (!foreign) {
    // Forgetting the uid makes the same owner worth a new line when it returns.
    said_.reset();
    return std::nullopt;
  }
  // Repeats stay silent; another uid or another port is reported again.
  if (said_ == foreign && port_ == port) return std::nullopt;
  said_ = foreign;
  port_ = port;
  return fmt::format("USB: the adb server on port {} belongs to uid {}, not to us or root; not streaming through it "
                     "(run `adb kill-server` as that user, or start adb yourself)",
                     port, *foreign);
}

}  // namespace sender
