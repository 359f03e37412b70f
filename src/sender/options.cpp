/*
 * Turns the command line into an Options value, or into an exit status with the text to print.
 * ParseOptions neither prints nor exits: it registers flags that write into the outcome, parses
 * the arguments and maps the kind of result to a status. ParseOptionsOrExit wraps it for main,
 * giving the host name as the default of -name and doing the output and the exit.
 */
#include "sender/options.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cli/flags.h"
#include "platform/core/log.h"

namespace sender {

ParseOutcome ParseOptions(std::span<const std::string> args, std::string_view program, std::string hostDefault) {
  ParseOutcome out;
  // The flags are given pointers into out, so out must stay where it is until Parse has run.
  Options& o = out.options;
  const Options d;  // the defaults, but for -name
  cli::FlagSet flags{std::string(program)};

  // Registered in this order; the usage text sorts them by name.
  flags.AddString("addr", &o.addr, d.addr,
                  "phone address host:port to stream to directly (blank = advertise + wait for the phone to register)");
  flags.AddString("name", &o.name, std::move(hostDefault), "server name advertised to phones");
  flags.AddInt("port", &o.port, d.port, "UDP control port to advertise / receive registrations on");
  flags.AddString("device", &o.device, d.device, "monitor source to capture (blank = default sink monitor)");
  // A packet needs at least one frame: 0 would send bare headers as fast as the
  // socket takes them, and less would not even hold the header.
  flags.AddInt("frames", &o.frames, d.frames, "PCM frames per UDP packet (~20ms at 48kHz)", [](int64_t v) {
    return v < 1 ? platform::Status(platform::Error("must be at least 1")) : platform::Status::Ok();
  });
  flags.AddBool("list", &o.list, d.list, "list capturable monitor sources and exit");
  flags.AddFloat("volume", &o.volume, d.volume,
                 "output volume multiplier for the phone (0.0=mute, 1.0=unchanged, up to 4.0)");
  flags.AddBool("follow-os-volume", &o.followOSVolume, d.followOSVolume,
                "make the phone track the desktop OS volume slider and mute");
  // A ticker cannot run with a period of zero or less.
  flags.AddDuration("os-volume-poll", &o.osVolumePoll, d.osVolumePoll,
                    "how often to poll the OS volume when -follow-os-volume is set", [](platform::Duration d) {
                      return d <= platform::Duration::zero() ? platform::Status(platform::Error("must be positive"))
                                                             : platform::Status::Ok();
                    });
  flags.AddInt("phones", &o.phones, d.phones,
               "how many phones may listen at once; 1 = the first phone to connect wins", [](int64_t v) {
                 // Both ends of the range pass: 1 and MaxPhones are accepted, 0 and MaxPhones + 1
                 // are refused.
                 return v < 1 || v > MaxPhones
                            ? platform::Status(platform::Error(fmt::format("must be from 1 to {}", MaxPhones)))
                            : platform::Status::Ok();
               });
  flags.AddString("usb", &o.usb, d.usb,
                  "USB path: auto/on/off. Default serves both WiFi+USB (first connection wins); on = USB only; off = "
                  "WiFi only");
  flags.AddInt("usb-port", &o.usbPort, d.usbPort, "TCP port tunneled over adb forward for the USB path");
  flags.AddString("tcp-addr", &o.tcpAddr, d.tcpAddr,
                  "stream TCP directly to this host:port (e.g. a manual adb-forward tunnel); skips discovery/adb");

  cli::ParseResult res = flags.Parse(args);
  switch (res.kind) {
    case cli::ParseResult::Kind::Ok:
      // The leftover arguments are passed on without being judged here. exitStatus stays unset,
      // which ParseOptionsOrExit takes as leave to go on.
      o.leftover = std::move(res.rest);
      o.boolBeforeLeftover = std::move(res.boolBeforeRest);
      break;
    case cli::ParseResult::Kind::Version:
      out.exitStatus = 0;
      out.stdoutText = VersionText() + "\n";
      break;
    case cli::ParseResult::Kind::Help:
      out.exitStatus = 0;
      out.stderrText = flags.Usage();
      break;
    case cli::ParseResult::Kind::Error:
      // Status 2 tells a bad command line from a request for help, which prints the same usage
      // with status 0.
      out.exitStatus = 2;
      out.stderrText = res.message + "\n" + flags.Usage();
      break;
  }
  return out;
}

std::string VersionText() { return "orvalcast-sender " ORVALCAST_VERSION; }

Options ParseOptionsOrExit(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // A program can be started with argc 0 or a null argv[0], and a string_view must not be built
  // from a null pointer.
  std::string_view program = argc > 0 && argv[0] ? argv[0] : "orvalcast-sender";
  ParseOutcome out = ParseOptions(args, program, hostnameOr("Desktop"));
  if (!out.exitStatus) return std::move(out.options);

  // The version is the program's answer, for standard output.
  std::fwrite(out.stdoutText.data(), 1, out.stdoutText.size(), stdout);
  // std::exit would flush stdout as well, but only after the line below had written to standard
  // error.
  std::fflush(stdout);
  platform::LogRaw(out.stderrText);  // the log is standard error, and this is no log line
  std::exit(*out.exitStatus);
}

// An empty node name counts as a failure, so def is used then too. The return copies the name out
// of the local struct.
std::string hostnameOr(std::string_view def) {
  struct utsname u {};
  if (::uname(&u) != 0 || u.nodename[0] == '\0') return std::string(def);
  return u.nodename;
}

}  // namespace sender
