// Feeds arbitrary bytes to the line reader in arbitrary pieces, and checks that it
// hands out exactly what a plain split at line feeds gives, whatever the pieces.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/line_reader.h"

namespace {

struct Out {
  std::vector<std::string> lines;  // cut ones marked with a leading '!'
  std::string rest;
};

std::string_view WithoutCR(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// The definition: split at every line feed; a line longer than maxLine is cut to
// its first maxLine bytes; the last piece without a line feed is the rest.
Out Reference(std::string_view in, size_t maxLine) {
  Out out;
  for (;;) {
    const size_t nl = in.find('\n');
    const std::string_view line = in.substr(0, nl);
    if (line.size() > maxLine) {
      out.lines.push_back("!" + std::string(line.substr(0, maxLine)));
    } else if (nl != std::string_view::npos) {
      out.lines.emplace_back(WithoutCR(line));
    } else {
      out.rest = WithoutCR(line);
    }
    if (nl == std::string_view::npos) return out;
    in.remove_prefix(nl + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t maxLine = data[0] % 64 + (data[0] & 0x80 ? 5000 : 0);  // below and above one read
  const size_t piece = data[1] % 17 + 1;
  const std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);

  platform::LineReader r(maxLine);
  Out got;
  for (size_t off = 0; off < in.size();) {
    std::span<char> space = r.Space();
    if (space.empty()) std::abort();
    const size_t n = std::min({space.size(), piece, in.size() - off});
    std::memcpy(space.data(), in.data() + off, n);
    r.Commit(n);
    off += n;
    while (auto l = r.Next()) {
      if (l->text.find('\n') != std::string_view::npos || l->text.size() > maxLine) std::abort();
      got.lines.push_back((l->cut ? "!" : "") + std::string(l->text));
    }
  }
  got.rest = r.Rest();

  const Out want = Reference(in, maxLine);
  if (got.lines != want.lines || got.rest != want.rest) std::abort();
  return 0;
}
