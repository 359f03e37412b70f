#pragma once
// The desktop's address for the A record.

#include <vector>

#include "platform/error.h"
#include "platform/net.h"
#include "proto/dns.h"

namespace advertise {

// The first IPv4 address outside 127.0.0.0/8 of the first interface that is up
// and not a loopback, in the order given; "no non-loopback IPv4 address found"
// when there is none.
platform::Result<proto::IPv4> PickIPv4(const std::vector<platform::Interface>& interfaces);

// PickIPv4 over the system's interfaces; a failure to list them is returned as is.
platform::Result<proto::IPv4> localIPv4();

}  // namespace advertise
