#include "usb/track_frames.h"

namespace usb {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool TrackFrames::Feed(std::string_view bytes) {
  if (broken_) return false;
  // Drop what was handed out before growing the buffer, so it stays bounded by
  // one list and its length.
  buf_.erase(0, pos_);
  pos_ = 0;
  buf_.append(bytes);
  return true;
}

std::optional<std::string> TrackFrames::Next() {
  if (broken_ || buf_.size() - pos_ < 4) return std::nullopt;
  size_t len = 0;
  for (size_t i = 0; i < 4; ++i) {
    int d = HexDigit(buf_[pos_ + i]);
    if (d < 0) {
      broken_ = true;
      buf_.clear();
      pos_ = 0;
      return std::nullopt;
    }
    len = len * 16 + static_cast<size_t>(d);
  }
  if (buf_.size() - pos_ - 4 < len) return std::nullopt;
  std::string list = buf_.substr(pos_ + 4, len);
  pos_ += 4 + len;
  return list;
}

}  // namespace usb
