#pragma once
// The last few KiB a child wrote (its standard error, or all its output). Kept in a fixed buffer, so a
// chatty child costs no memory beyond it; read only to say why the child failed.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace platform {

class OutputTail {
 public:
  static constexpr size_t Capacity = 4096;

  // Adds bytes; only the last `capacity` bytes written so far are kept.
  void append(std::span<const char> bytes);
  // What is kept, oldest byte first.
  std::string_view Kept() const { return {buf_.data(), size_}; }
  // The last line that is not blank, without its line end, with control characters
  // and bytes that are not UTF-8 written as \xNN so a log line stays one line.
  std::string LastLine() const;

 private:
  std::array<char, Capacity> buf_{};
  size_t size_ = 0;
};

}  // namespace platform
