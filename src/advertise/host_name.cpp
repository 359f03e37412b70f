#include "advertise/host_name.h"

#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace advertise {

namespace {

// Lower-cases one character for the host label and keeps it if it is a-z or 0-9.
// Only two characters outside ASCII lower-case into a-z: U+0130 and U+212A.
char HostChar(const platform::Utf8Char& c) {
  if (!c.valid) return '-';
  char32_t l = c.code;
  if (l >= 'A' && l <= 'Z') l += 'a' - 'A';
  if (l == 0x130) l = 'i';
  if (l == 0x212A) l = 'k';
  if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) return static_cast<char>(l);
  return '-';
}

}  // namespace

std::string sanitize(std::string_view s) {
  std::string_view trimmed = platform::TrimSpace(s);
  if (trimmed.empty()) return "desktop";
  std::string out;
  for (size_t pos = 0; pos < trimmed.size();) {
    platform::Utf8Char c = platform::DecodeUtf8(trimmed, pos);
    out.push_back(HostChar(c));
    pos += c.size;
  }
  return out;
}

std::string HostName(std::string_view instance) {
  std::string host(HostPrefix);
  host += sanitize(instance);
  host += HostSuffix;
  return host;
}

}  // namespace advertise
