#pragma once
// Text to number and back, in the forms the command line accepts and shows.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace cli {

// The two ways a number can be refused; the messages are what the option parser
// reports after the value and the option: invalid value "7x" for flag -port: parse error.
platform::Error ErrSyntax();  // "parse error"
platform::Error ErrRange();   // "value out of range"

// A signed 64-bit integer: optional sign, then decimal digits, or 0x/0o/0b (either
// letter case) for base 16/8/2, or a plain leading 0 for base 8. Underscores may
// separate digits (1_000, 0x_ff), never lead, trail or come in pairs.
platform::Result<int64_t> ParseInt(std::string_view s);

// A double: decimal with optional exponent, hexadecimal with a required p exponent
// (0x1.8p3), or inf/infinity (optionally signed) and nan in any letter case.
// Underscores as for integers. Overflow is ErrRange; underflow quietly gives 0 or
// a subnormal.
platform::Result<double> ParseFloat(std::string_view s);

// 1 t T TRUE true True, and 0 f F FALSE false False.
platform::Result<bool> ParseBool(std::string_view s);

// The shortest text that reads back as v, exponent form when the decimal exponent
// is below -4 or at least 6: 1, 0.5, 0.0001, 123456, 1e+06, 1e-05, +Inf, NaN.
std::string FormatFloat(double v);

}  // namespace cli
