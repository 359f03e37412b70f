/*
 * Walks a dotted name once and collects views of its non-empty pieces: "a..b." gives "a" and "b".
 */
#include "proto/mdns.h"

namespace proto {

std::vector<std::string_view> SplitLabels(std::string_view name) {
  std::vector<std::string_view> labels;
  for (size_t start = 0; start <= name.size();) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    if (dot > start) labels.push_back(name.substr(start, dot - start));
    start = dot + 1;
  }
  return labels;
}

}  // namespace proto
