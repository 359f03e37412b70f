#pragma once
// The final report of a run, as text for people or as one JSON object for tests.

#include <optional>
#include <string>

#include "mdns_browse.h"
#include "options.h"
#include "session.h"
#include "stats.h"

namespace receiver {

struct Summary {
  Transport transport = Transport::Udp;
  uint16_t port = 0;
  EndReason end = EndReason::Signal;
  double seconds = 0;  // wall time from listening to the end
  // When the last valid packet came, from the start; empty when none did. A stream
  // that stopped shows as the silence between it and the end.
  std::optional<double> lastPacketSeconds;
  std::string wavPath;  // empty without --wav
  std::optional<FoundService> discovered;  // the sender --discover found
  const Stats* stats = nullptr;
};

std::string FormatText(const Summary& s);
std::string FormatJson(const Summary& s);

}  // namespace receiver
