#pragma once
// The wait for a phone: bind the control port, advertise it, and take the first
// valid register datagram (a whole one, naming a port a phone app can listen on)
// from a neighbour on the local network that shows it is there.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/log_limit.h"
#include "platform/net.h"
#include "sender/advertising.h"
#include "sender/first_claim.h"

namespace sender {

// Whether a register naming port may be followed: not a privileged port (no app
// can listen there, and a stream to one is aimed at a service), not mDNS, not the
// control port itself.
bool PhoneMayListenOn(uint16_t port, uint16_t controlPort);

// The lines a wait says about the registers it ignores, each kind at most once a
// minute. The WiFi loop owns them across its waits, so a flood of forged datagrams
// cannot flood the log either.
class RegisterNotes : public platform::LogLimiter {
 public:
  RegisterNotes() : platform::LogLimiter(std::chrono::minutes(1)) {}
};

// Returns the phone's audio address: the datagram's IPv4 source with the port it
// announced. Errors: "bind control port 45678: " and the system's reason ("address
// already in use"), "read control port: " and the system's reason when reads of
// the port failed for 10 s in a row, or the context's error.
// The advertiser is kept in ads: it goes on advertising after the wait returns,
// until the caller stops it or the next wait needs another.
// A register counts once its source has answered a presence probe or resolved on
// the link within a few seconds (RegisterCandidates); previousPhone, the address
// that streamed last, is checked first.
// While claim holds a window for the previous phone, registers from others wait
// for its end (see FirstClaim). With until, the wait ends then with an error of kind
// Timeout when no phone came.
platform::Result<platform::Address> advertiseAndWait(const platform::Context& ctx, const std::string& name,
                                                     uint16_t controlPort, Advertising& ads, FirstClaim& claim,
                                                     RegisterNotes& notes,
                                                     std::optional<uint32_t> previousPhone = std::nullopt,
                                                     std::optional<FirstClaim::Clock::time_point> until = {});

}  // namespace sender
