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
  // As a sink of Drain (child_output.h): reads go straight into the buffer, at
  // least Capacity bytes at a time.
  std::span<char> Space();
  bool Took(size_t n) {
    size_ += n;
    return true;
  }
  // What is kept, oldest byte first.
  std::string_view Kept() const;
  // The last line that is not blank, without its line end, with control characters
  // and bytes that are not UTF-8 written as \xNN so a log line stays one line.
  std::string LastLine() const;

 private:
  // Twice the capacity: room for a whole read behind what is kept.
  std::array<char, 2 * Capacity> buf_{};
  size_t size_ = 0;
};

}  // namespace platform
