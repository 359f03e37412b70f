#pragma once
// Splitting and trimming text the way tool output and user input need it.

#include <locale.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The C locale, whatever the process's locale is: "." is always the decimal point
// for the number readers that take a locale (strtod_l). Made once, never freed.
locale_t CLocale();

// Length of the Unicode white space character (UTF-8) at s[i], or 0 if there is none:
// ASCII space, \t, \n, \v, \f, \r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
size_t SpaceAt(std::string_view s, size_t i);
// Whether the white space character ends at s[end-1]; its length, or 0.
size_t SpaceBefore(std::string_view s, size_t end);

// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// The pieces of s between line feeds, the piece after the last one included.
std::vector<std::string_view> SplitLines(std::string_view s);
// The fields of s separated by runs of Unicode white space.
std::vector<std::string_view> Fields(std::string_view s);

// Whether c is an ASCII digit, 0 to 9; a locale never widens it.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// c lower-cased when it is an ASCII capital, A to Z; every other byte as it is, so
// a byte of UTF-8 never turns into a letter.
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// s with its first byte made LowerAscii, as our messages quote the system's
// ("Connection refused" reads "connection refused" after a colon).
std::string LowerFirst(std::string s);

// Appends byte b as \xNN (two lower-case hex digits): the one way a byte is
// escaped, by Printable always and by Quote where no short escape (\n, \t, ...)
// or \u form applies.
void AppendHexEscape(std::string& out, unsigned char b);

// Text from the network, shown to people: control characters (C0, DEL and C1) and
// every byte that is not part of valid UTF-8 are escaped as \xNN, byte by byte, so
// a name cannot drive the terminal it is printed on. Unlike Quote it adds no quotes,
// has no short escapes (a bell is \x07 here, \a in Quote: a log line is read, not
// parsed back as a literal) and keeps every other character as it is.
std::string Printable(std::string_view text);

// Text for one log line: the lines of a multi-line text, each trimmed, blank ones
// left out, joined with " / "; then Printable. A text without line feeds is only
// made Printable, so a message that is already one clean line stays as it is.
std::string OneLine(std::string_view text);

}  // namespace platform
