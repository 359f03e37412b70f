// The avahi backend: the Avahi daemon does all the multicast work while its
// avahi-publish child runs.

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "advertise/responder.h"
#include "platform/child.h"
#include "platform/output_tail.h"

namespace advertise {

namespace {

// avahi-publish's arguments. A name that starts with "-" would be read as options
// ("--domain=..." moves the service elsewhere, "--version" ends the tool), so "--"
// ends the options first; every other name keeps the plain four arguments.
std::vector<std::string> publishArgs(const std::string& instance, uint16_t port) {
  std::vector<std::string> args = {"-s"};
  if (!instance.empty() && instance.front() == '-') args.emplace_back("--");
  args.push_back(instance);
  args.emplace_back(proto::ServiceType);
  args.push_back(std::to_string(port));
  return args;
}

// Reads the child's output, keeping its tail, until the output ends, the child has
// exited and left nothing more to read (a process it left behind may hold the pipe),
// or ctx ends.
void drainOutput(const platform::Context& ctx, const platform::Child& child, platform::OutputTail& tail) {
  std::array<char, 512> buf;
  std::array<pollfd, 2> fds = {pollfd{child.output(), POLLIN, 0}, pollfd{child.pidfd(), POLLIN, 0}};
  for (;;) {
    for (pollfd& p : fds) p.revents = 0;
    if (platform::WaitAny(ctx, fds, platform::Duration(-1)) != platform::WaitResult::Ready) return;
    if (fds[0].revents == 0) return;  // exited, nothing left in the pipe
    // Readable: the read returns at once, with bytes or at the end of the output.
    const ssize_t n = read(child.output(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    tail.append({buf.data(), static_cast<size_t>(n)});
  }
}

}  // namespace

platform::Status Responder::runAvahi(const platform::Context& ctx, const Events& events) const {
  auto child = platform::Child::Start(ctx, "avahi-publish", publishArgs(instance_, port_), platform::Output::Combined);
  // A child that never started gives way to the built-in responder at once.
  if (!child.ok()) return runBuiltin(ctx);
  platform::OutputTail tail;
  drainOutput(ctx, child.value(), tail);
  platform::Status ended = platform::WaitOrKill(ctx, child.value());
  if (ctx.done()) return ended;
  // It ended while we still advertise: the daemon is not running, or it stopped under
  // the tool, which then exits with status 0 ("Daemon connection failed"). Either
  // way nothing else on the host answers for us, so the built-in responder does.
  const platform::Error failure = ended.ok() ? platform::Error("exit status 0") : ended.error();
  if (events.avahiFailed) events.avahiFailed(failure, tail.lastLine());
  return runBuiltin(ctx);
}

}  // namespace advertise
