#pragma once
// The built-in responder's DNS side: the one answer message it multicasts and the
// test that tells a query for our service from everything else on the group.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/mdns.h"

namespace advertise {

// An IPv4 address as its 4 bytes in network order.
using IPv4 = std::array<uint8_t, 4>;

inline constexpr uint32_t ttl = 120;

inline constexpr std::string_view queryMarker = "_orvalcast";
inline constexpr std::string_view hostPrefix = "orvalcast-";
inline constexpr std::string_view hostSuffix = ".local";

// Published as the instance label when the instance name has no label of its
// own (empty, or only dots): the program's own default name.
inline constexpr std::string_view fallbackInstance = "Desktop";

// A host label from an instance name: trimmed, lower-cased, every character
// other than a-z and 0-9 replaced by "-", "desktop" when nothing is left.
std::string sanitize(std::string_view s);

// "orvalcast-" + sanitize(instance) + ".local".
std::string hostName(std::string_view instance);

// The name in DNS wire form. A label longer than 63 bytes is cut at a character
// boundary; labels that would take the name past 255 bytes are left out.
std::vector<uint8_t> encodeName(std::string_view name);

// The instance part of the instance full name: the instance's labels, each cut
// to 63 bytes and the whole cut so that the full name stays within 255 bytes;
// fallbackInstance when the instance has no label.
std::string fitInstance(std::string_view instance);

// Appends TYPE, CLASS and TTL (8 bytes).
void appendRR(std::vector<uint8_t>& msg, uint16_t rtype, uint16_t rclass, uint32_t ttlSecs);
// Appends the 2-byte length of rdata, then rdata.
void appendRData(std::vector<uint8_t>& msg, std::span<const uint8_t> rdata);

// The answer message: PTR, SRV and A records for the instance, and its empty TXT
// record in the additional section.
std::vector<uint8_t> buildResponse(std::string_view instance, uint16_t port, const IPv4& ip, std::string_view host);

// True for a DNS query (at least a header long, QR = 0) that mentions the service
// anywhere in its bytes.
bool isServiceQuery(std::span<const uint8_t> datagram);

}  // namespace advertise
