#pragma once
// The receiver's command line: GNU-style long options.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace receiver {

enum class Transport { Udp, Tcp };

struct Options {
  Transport transport = Transport::Udp;
  uint16_t port = 0;  // 0: the system picks one, and the log line names it
  std::string bind = "0.0.0.0";
  double durationSec = 0;  // 0: no limit
  double idleSec = 0;      // 0: no limit
  uint64_t packets = 0;    // 0: no limit
  std::string wavPath;
  std::string registerTo;  // host:port of a sender's control port, or empty
  bool discover = false;   // find the sender through mDNS, then register with it
  bool play = false;       // play the sound through pacat
  bool quiet = false;      // no status line
  bool json = false;
  bool help = false;
  bool version = false;  // --version: print the name and version, nothing else
};

// "orvalcast-recv VERSION".
std::string VersionText();

// Parses the arguments after the program name. Errors read like "--udp: invalid port \"x\"".
platform::Result<Options> ParseOptions(const std::vector<std::string_view>& args);

// The help text, for program name prog.
std::string Usage(std::string_view prog);

}  // namespace receiver
