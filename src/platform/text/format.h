#pragma once
// Text forms shared by every log line and error message.

#include <fmt/format.h>

#include <chrono>

#include <string>
#include <string_view>


namespace platform {

// A string in double quotes with escapes: \" \\ \a \b \f \n \r \t \v, other control
// and non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, bytes that are not valid
// UTF-8 as \xNN; printable characters, non-ASCII ones included, stay as they are.
// The short escapes are for a literal a reader may parse back; Printable, for bare
// log text, writes every control byte as \xNN.
std::string Quote(std::string_view s);

// A duration in its short form: 0s, 1ns, 1.5µs, 250ms, 1.5s, 1m30s, 2h0m0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// A double with a fixed number of decimals, rounded as printf does (an exact half
// goes to the even neighbour: 12.5 with no decimals gives 12).
std::string Fixed(double v, int decimals);

}  // namespace platform
