// The avahi backend: the Avahi daemon does all the multicast work while its
// avahi-publish child runs.

#include <string>
#include <vector>

#include "advertise/responder.h"
#include "platform/child.h"

namespace advertise {

platform::Status Responder::runAvahi(const platform::Context& ctx) const {
  std::vector<std::string> args = {"-s", instance_, std::string(proto::ServiceType), std::to_string(port_)};
  auto child = platform::Child::Start(ctx, "avahi-publish", args, platform::Output::Discard);
  // Only a child that never started gives way to the built-in responder; the failure
  // of one that started is the result, since the daemon may already hold the name.
  if (!child.ok()) return runBuiltin(ctx);
  return platform::WaitOrKill(ctx, child.value());
}

}  // namespace advertise
