/*
 * Checks a sender's setup before it streams and words what the user should know. The option checks
 * are pure text building, collected in a vector and logged by a thin wrapper; the capture device
 * check first asks for the live sources. Taking the serve lock turns its outcome into log lines,
 * and only a busy lock becomes a fatal report.
 */
#include "sender/start_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "capture/monitors.h"
#include "cli/numbers.h"
#include "platform/text/format.h"
#include "platform/core/log.h"
#include "proto/frame.h"
#include "proto/packet.h"

namespace sender {
namespace {

// The largest UDP payload over IPv4: 65535 less the IP and UDP headers.
constexpr int64_t MaxDatagram = 65507;

// Needs a non-empty leftover, since front() has no check of its own. With boolBeforeLeftover
// "list" and leftover "false" the line ends in "false (a boolean option is set with -list=false)".
std::string LeftoverLine(const Options& opt) {
  std::string line = "ignoring arguments after the options:";
  for (const auto& arg : opt.leftover) line += " " + arg;
  // "-list false" reads as "list: false" but sets it, then stops the parsing: the
  // hint writes the option and the word as the user meant them.
  if (!opt.boolBeforeLeftover.empty() && cli::ParseBool(opt.leftover.front()).ok()) {
    line += fmt::format(" (a boolean option is set with -{}={})", opt.boolBeforeLeftover, opt.leftover.front());
  }
  return line;
}

// The line for one transport when -frames makes packets longer than it carries.
void CheckSize(std::vector<std::string>& out, int64_t frames, int64_t limit, const char* what, const char* carrier) {
  const int64_t header = static_cast<int64_t>(proto::HeaderSize);
  // The division rounds down, so a packet of fits frames plus its header never exceeds limit.
  const int64_t fits = (limit - header) / static_cast<int64_t>(proto::FrameSize);
  if (frames <= fits) return;
  int64_t bytes = 0;
  std::string size;
  // frames comes from the command line and may be huge; on overflow bytes holds a wrapped value,
  // so the text gives INT64_MAX as a lower bound instead.
  if (__builtin_mul_overflow(frames, static_cast<int64_t>(proto::FrameSize), &bytes) ||
      __builtin_add_overflow(bytes, header, &bytes)) {
    size = fmt::format("more than {}", INT64_MAX);
  } else {
    size = std::to_string(bytes);
  }
  out.push_back(fmt::format("-frames {} makes {}-byte {}; {} carries at most {} bytes (-frames {}): every send will fail",
                            frames, size, what, carrier, limit, fits));
}

}  // namespace

std::vector<std::string> StartWarnings(const Options& opt) {
  std::vector<std::string> out;
  if (!opt.leftover.empty()) out.push_back(LeftoverLine(opt));
  // The transports the mode's packets take.
  const RunMode mode = opt.Mode();
  if (mode == RunMode::List) return out;  // no packet is sent
  // Serve mode with a USB mode that is neither On nor Off may use both transports, so one -frames
  // value can give two lines, UDP first.
  const bool udp = mode == RunMode::UDPTo || (mode == RunMode::Serve && opt.usbMode() != USBMode::On);
  const bool tcp = mode == RunMode::TCPTo || (mode == RunMode::Serve && opt.usbMode() != USBMode::Off);
  if (udp) CheckSize(out, opt.frames, MaxDatagram, "datagrams", "UDP");
  if (tcp) CheckSize(out, opt.frames, static_cast<int64_t>(proto::MaxFrame), "packets", "a TCP frame");
  return out;
}

void LogStartWarnings(const Options& opt) {
  for (const auto& line : StartWarnings(opt)) platform::LogLine(line);
}

std::string MissingDeviceLine(const std::string& device, const std::vector<std::string>& sources,
                              const std::vector<std::string>& sinks) {
  if (std::find(sources.begin(), sources.end(), device) != sources.end()) return {};
  std::string line =
      fmt::format("capture device {} is not a source now (see `-list`); phones will get no audio until it appears",
                  platform::Quote(device));
  // A sink never becomes a source: its sound is captured from its monitor.
  if (std::find(sinks.begin(), sinks.end(), device) != sinks.end()) {
    line += fmt::format(" (did you mean {}.monitor?)", device);
  }
  return line;
}

void CheckCaptureDevice(const platform::Context& ctx, const std::string& device) {
  auto sources = capture::ListSources(ctx);
  if (!sources.ok()) return;
  // The first call, without sinks, only tests whether the device is missing; a present device
  // costs no second listing.
  if (MissingDeviceLine(device, sources.value()).empty()) return;
  // Asked only now: a failed listing leaves the line without the hint.
  auto sinks = capture::ListSinks(ctx);
  platform::LogLine(MissingDeviceLine(device, sources.value(), sinks.ok() ? sinks.value() : std::vector<std::string>{}));
}

}  // namespace sender

namespace sender {

std::string ServeBusyLine(pid_t holder) {
  // An unknown holder must not reach the hint below: "kill 0" would signal the caller's own
  // process group.
  if (holder <= 0) {
    return "another orvalcast-sender is already serving phones; stop it first (or stream by hand with -addr or "
           "-tcp-addr)";
  }
  return fmt::format("another orvalcast-sender (PID {0}) is already serving phones; stop it first with kill {0} "
                     "(or stream by hand with -addr or -tcp-addr)",
                     holder);
}

std::string ForeignHolderLine(std::optional<uid_t> uid) {
  if (!uid) {
    return "the one-sender check's name is held by a process that is not a sender of yours (its user cannot be "
           "learnt); serving anyway";
  }
  return fmt::format("the one-sender check's name is held by another user (uid {}), not by a sender of yours; "
                     "serving anyway",
                     *uid);
}

// An empty result does not by itself mean stop: it also comes back when the name is foreign or the
// lock could not be tried. Only the busy case reports to fatal, so the caller has to look there to
// tell them apart.
std::optional<platform::InstanceLock> TakeServeLock(FatalReport& fatal) {
  auto taken = platform::InstanceLock::Take("orvalcast-sender");
  if (!taken.runtimeDirProblem.empty()) {
    platform::Log("the one-sender check does not trust XDG_RUNTIME_DIR ({}); it uses an abstract socket instead",
                  taken.runtimeDirProblem);
  }
  if (taken.replacedHolderUid) {
    platform::Log("lock file {} was held by uid {}, not by a sender of yours; replaced it", taken.lockFile,
                  *taken.replacedHolderUid);
  }
  // Decided before busy and before the missing lock, so a foreign holder leads to serving without
  // a lock, not to a fatal end.
  if (taken.foreign) {
    platform::LogLine(ForeignHolderLine(taken.foreignUid));
    return std::nullopt;
  }
  if (taken.busy) {
    fatal.Report(ServeBusyLine(taken.holder));
    return std::nullopt;
  }
  // Only here, with foreign and busy ruled out, is failure read for the cause; the empty lock is
  // then returned as it is.
  if (!taken.lock) {
    platform::Log("cannot make sure that no other sender serves: {}", taken.failure.error().Message());
  }
  // A member of a local is not moved implicitly on return, hence the explicit move.
  return std::move(taken.lock);
}

}  // namespace sender
