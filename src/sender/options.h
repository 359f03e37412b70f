#pragma once
// The program's command-line options.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "proto/packet.h"

namespace sender {

// Which paths serve mode runs: -usb "on" runs USB alone, "off" WiFi alone, and any
// other word (the default "auto" among them) both.
enum class USBMode { Both, On, Off };

// What a run does, decided by the options alone: list the monitors, stream by hand
// over UDP (-addr) or TCP (-tcp-addr), or serve phones as they come.
enum class RunMode { List, UDPTo, TCPTo, Serve };

// The most phones -phones allows.
inline constexpr int64_t MaxPhones = 16;

struct Options {
  std::string addr;                    // -addr: manual UDP target host:port
  std::string name;                    // -name: server name advertised to phones
  int64_t port = proto::DefaultControlPort;  // -port: control port (see controlPort)
  std::string device;                  // -device: monitor source; empty = default sink's monitor
  int64_t frames = 960;                // -frames: PCM frames per packet, at least 1
  bool list = false;                   // -list: print the monitor sources and exit
  double volume = 1.0;                 // -volume: initial gain factor
  bool followOSVolume = true;          // -follow-os-volume
  platform::Duration osVolumePoll = std::chrono::milliseconds(250);  // -os-volume-poll, positive
  std::string usb = "auto";            // -usb: "on", "off", anything else = both
  int64_t usbPort = proto::USBPort;    // -usb-port: handed on whole
  std::string tcpAddr;                 // -tcp-addr: manual TCP target host:port
  int64_t phones = 1;                  // -phones: how many phones may stream at once, 1..MaxPhones

  // The arguments after the options, which the run ignores, and the boolean option
  // given alone right before them (see cli::ParseResult::boolBeforeRest).
  std::vector<std::string> leftover;
  std::string boolBeforeLeftover;

  // The port serve mode listens on: the low 16 bits of -port, unchecked, so 70000
  // gives 4464 and -1 gives 65535.
  uint16_t controlPort() const { return static_cast<uint16_t>(static_cast<uint64_t>(port)); }
  // -usb as serve mode reads it: compared exactly, so "ON" means both.
  USBMode usbMode() const { return usb == "on" ? USBMode::On : usb == "off" ? USBMode::Off : USBMode::Both; }
  // The run's mode, the one place that decides it: -list wins over everything, then
  // -tcp-addr over -addr; without any of them the sender serves.
  RunMode Mode() const {
    if (list) return RunMode::List;
    if (!tcpAddr.empty()) return RunMode::TCPTo;
    if (!addr.empty()) return RunMode::UDPTo;
    return RunMode::Serve;
  }
};

// What parsing the command line came to.
struct ParseOutcome {
  Options options;                // meaningful when exitStatus is empty
  std::optional<int> exitStatus;  // 0 for a help or version request, 2 for a command-line error
  std::string stderrText;         // to write to standard error before exiting
  std::string stdoutText;         // to write to standard output before exiting (the version)
};

// "orvalcast-sender VERSION", the answer to -version.
std::string VersionText();

// args: the arguments after the program name; program: the name as invoked, for
// the usage header; hostDefault: the default of -name. Touches nothing outside.
ParseOutcome ParseOptions(std::span<const std::string> args, std::string_view program, std::string hostDefault);

// ParseOptions on the real command line, with -name defaulting to
// hostnameOr("Desktop"). On a help or version request or a command-line error it
// writes the text out and ends the process (status 0 or 2).
Options ParseOptionsOrExit(int argc, char** argv);

// The system's host name, or def when it cannot be read or is empty.
std::string hostnameOr(std::string_view def);

}  // namespace sender
