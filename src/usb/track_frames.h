#pragma once
// The output of `adb track-devices`: one device list each time the list changes,
// the first at once, each behind its length as four hexadecimal digits
// ("0016127.0.0.1:5555\tdevice\n"; "0000" for no device). The lists themselves read
// like `adb devices` without its header.

#include <optional>
#include <string>
#include <string_view>

namespace usb {

class TrackFrames {
 public:
  // The longest list a four-digit length can announce.
  static constexpr size_t MaxList = 0xFFFF;

  // Takes the next bytes of the output. False once the output is not framed as
  // above (a length that is not four hex digits): nothing after that is trusted.
  bool Feed(std::string_view bytes);
  // The next complete list, in order, or nullopt until more bytes come.
  std::optional<std::string> Next();
  bool Broken() const { return broken_; }

 private:
  std::string buf_;
  size_t pos_ = 0;
  bool broken_ = false;
};

}  // namespace usb
