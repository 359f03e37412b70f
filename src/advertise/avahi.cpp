#include "advertise/avahi.h"

#include <poll.h>

#include <array>
#include <string>
#include <vector>

#include "platform/process/child.h"
#include "platform/process/run.h"
#include "platform/process/child_output.h"
#include "platform/process/output_tail.h"
#include "proto/mdns.h"

namespace advertise {

namespace {

constexpr std::string_view AvahiTool = "avahi-publish";

// avahi-publish's arguments. A name that starts with "-" would be read as options
// ("--domain=..." moves the service elsewhere, "--version" ends the tool), so "--"
// ends the options first; every other name keeps the plain four arguments.
std::vector<std::string> PublishArgs(const std::string& instance, uint16_t port) {
  // Room for all five up front: grown from one element, g++ 14 at -O3 warns of a
  // write past that first allocation on a path that reallocates first.
  std::vector<std::string> args;
  args.reserve(5);
  args.emplace_back("-s");
  if (!instance.empty() && instance.front() == '-') args.emplace_back("--");
  args.push_back(instance);
  args.emplace_back(proto::ServiceType);
  args.push_back(std::to_string(port));
  return args;
}

// Reads the child's output, keeping its tail, until the output ends, the child has
// exited and left nothing more to read (a process it left behind may hold the pipe),
// or ctx ends.
void DrainOutput(const platform::Context& ctx, platform::Child& child, platform::OutputTail& tail) {
  std::array<pollfd, 2> fds = {pollfd{child.OutputFd(), POLLIN, 0}, pollfd{child.Pidfd(), POLLIN, 0}};
  for (;;) {
    for (pollfd& p : fds) p.revents = 0;
    if (platform::WaitAny(ctx, fds, platform::Duration(-1)) != platform::WaitResult::Ready) return;
    if (fds[0].revents == 0) return;  // exited, nothing left in the pipe
    platform::Result<platform::Drained> d = platform::Drain(child.OutputFd(), tail);
    if (!d.ok() || *d == platform::Drained::Ended) return;
  }
}

}  // namespace

bool AvahiPublisher::Available() const { return platform::LookPath(AvahiTool).ok(); }

Outcome AvahiPublisher::Run(const platform::Context& ctx) const {
  auto child = platform::Child::Start(ctx, AvahiTool, PublishArgs(instance_, port_), platform::Output::Combined);
  if (!child.ok()) return Outcome{child.error(), false, {}};
  platform::OutputTail tail;
  DrainOutput(ctx, child.value(), tail);
  platform::Status ended = platform::WaitOrKill(ctx, child.value());
  if (ctx.Done()) return Outcome{ended, true, {}};
  // It ended while we still advertise: the daemon is not running, or it stopped under
  // the tool, which then exits with status 0 ("Daemon connection failed"). Either way
  // nothing else on the host answers for us.
  const platform::Error failure = ended.ok() ? platform::Error("exit status 0") : ended.error();
  return Outcome{platform::Error::Wrap("avahi-publish failed", failure), true, tail.LastLine()};
}

}  // namespace advertise
