#pragma once
// Multicast DNS as the phone and the sender speak it: where queries and answers go,
// the service type, and the record types and class they use.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace proto {

inline constexpr uint32_t MdnsGroup = 0xE00000FB;  // 224.0.0.251, host order
inline constexpr uint16_t MdnsPort = 5353;

inline constexpr std::string_view ServiceType = "_orvalcast._udp";
inline constexpr std::string_view ServiceName = "_orvalcast._udp.local";

inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypePTR = 12;
inline constexpr uint16_t TypeTXT = 16;
inline constexpr uint16_t TypeSRV = 33;
inline constexpr uint16_t ClassIN = 1;
// The top bit of the class: in an answer "flush your cache", in a question "unicast reply wanted".
inline constexpr uint16_t CacheFlush = 0x8000;

// DNS limits: a label's length byte holds at most 63, a whole name in wire form
// (length bytes and the final zero included) takes at most 255 bytes.
inline constexpr size_t MaxLabel = 63;
inline constexpr size_t MaxName = 255;

// The labels of a dotted name, split at every "." (there is no escape); empty labels,
// from a leading or trailing dot or two dots in a row, are dropped. The pieces point
// into name.
std::vector<std::string_view> SplitLabels(std::string_view name);

}  // namespace proto
