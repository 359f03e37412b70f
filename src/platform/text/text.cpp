/*
 * Splits, trims and escapes text that may hold malformed UTF-8. The white space functions decode
 * through DecodeUtf8, so an invalid byte never counts as space and ends up inside a field.
 * Splitting and trimming return views into the caller's text, while Printable and OneLine build
 * new strings.
 */
#include "platform/text/text.h"

#include "platform/text/utf8.h"

#include <fmt/format.h>

#include <iterator>

namespace platform {

locale_t CLocale() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
  return c;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = LowerAscii(s[0]);
  return s;
}

size_t SpaceAt(std::string_view s, size_t i) {
  // DecodeUtf8 reads the byte at i without a check of its own, so the end of the text must be
  // caught here.
  if (i >= s.size()) return 0;
  Utf8Char c = DecodeUtf8(s, i);
  return c.valid && IsUnicodeSpace(c.code) ? c.size : 0;
}

size_t SpaceBefore(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    // The character must end exactly at end. For U+00A0 (C2 A0), n = 1 lands on A0, which is not a
    // valid start, and n = 2 matches.
    if (SpaceAt(s, end - n) == n) return n;
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = SpaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t n = SpaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // A field starts only at a byte that is not white space, so " a  b " gives "a" and "b" with no
  // empty fields.
  while (i < s.size()) {
    size_t n = SpaceAt(s, i);
    if (n > 0) {
      i += n;
      continue;
    }
    size_t start = i;
    while (i < s.size() && SpaceAt(s, i) == 0) ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

void AppendHexEscape(std::string& out, unsigned char b) { fmt::format_to(std::back_inserter(out), "\\x{:02x}", b); }

std::string Printable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto ch = DecodeUtf8(text, i);
    // C0 controls, DEL and the C1 controls (U+0080 to U+009F, CSI among them), and
    // bytes that are not UTF-8: a terminal in an 8-bit mode reads a lone 0x9B as CSI.
    const bool control = ch.code < 0x20 || (ch.code >= 0x7F && ch.code <= 0x9F);
    if (!ch.valid || control) {
      // An invalid byte has size 1 and gives one escape; a C1 control takes two bytes, so U+009B
      // becomes \xc2\x9b.
      for (size_t k = 0; k < ch.size; ++k) AppendHexEscape(out, static_cast<unsigned char>(text[i + k]));
    } else {
      out.append(text.substr(i, ch.size));
    }
    i += ch.size;
  }
  return out;
}

std::string OneLine(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return Printable(text);
  std::string joined;
  for (std::string_view line : SplitLines(text)) {
    line = TrimSpace(line);  // also drops the \r of a CRLF line end
    if (line.empty()) continue;
    if (!joined.empty()) joined += " / ";
    joined.append(line);
  }
  // Escaping comes last because trimming must see the raw characters: a \r already turned into
  // \x0d would no longer be trimmed.
  return Printable(joined);
}

}  // namespace platform
