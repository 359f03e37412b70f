#pragma once
// The wait for a phone: bind the control port, advertise it, and take the first
// valid register datagram (a whole one, naming a port other than 0) from a local
// address.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/net.h"
#include "sender/advertising.h"
#include "sender/first_claim.h"

namespace sender {

// Returns the phone's audio address: the datagram's IPv4 source with the port it
// announced. Errors: "bind control port 45678: " and the system's reason ("address
// already in use"), or the context's error.
// The advertiser is kept in ads: it goes on advertising after the wait returns,
// until the caller stops it or the next wait needs another.
// While claim holds a window for the previous phone, registers from others wait
// for its end (see FirstClaim). With until, the wait ends then with an error of kind
// Timeout when no phone came.
platform::Result<platform::Address> advertiseAndWait(const platform::Context& ctx, const std::string& name,
                                                     uint16_t controlPort, Advertising& ads, FirstClaim& claim,
                                                     std::optional<FirstClaim::Clock::time_point> until = {});

}  // namespace sender
