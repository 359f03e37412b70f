#pragma once
// Host and port to addresses, through the system resolver, cancellable.


#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/address.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace platform {

// Splits host:port; an IPv6 host comes in square brackets.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Resolves host:port to one address: a literal as is, a name through the system
// resolver, preferring its first IPv4 address. The port may be a service name; a
// number above 65535 is an error ("invalid port"). A name lookup does not hold off
// ctx: when ctx ends first it is abandoned and the context's error returned.
Result<Address> Resolve(const Context& ctx, std::string_view hostport, int socktype);
// All addresses of host:port, IPv4 first, for dialling in turn.
Result<std::vector<Address>> ResolveAll(const Context& ctx, std::string_view hostport, int socktype);
// The same for callers with nothing to cancel them: a name lookup may take as long
// as the resolver takes.
Result<Address> Resolve(std::string_view hostport, int socktype);

}  // namespace platform
