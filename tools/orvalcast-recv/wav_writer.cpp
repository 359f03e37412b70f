/*
 * Writes PCM to a WAV file whose length is not known in advance. Create writes a 44-byte header
 * with provisional sizes, Write and WriteSilence append whole frames and count them in data_, and
 * Close goes back to put in the real sizes. Close must therefore come last, and writes after it
 * fail.
 */
#include "wav_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

namespace receiver {
namespace {

constexpr size_t HeaderSize = 44;
// The RIFF size field counts everything after its own 8 bytes.
constexpr uint64_t MaxData = 0xFFFFFFFFull - (HeaderSize - 8);

// WAV fields are little-endian: 0x1234 is stored as 34 12.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}

}  // namespace

platform::Result<WavWriter> WavWriter::Create(const std::string& path, WavFormat format) {
  std::unique_ptr<std::FILE, Closer> f(std::fopen(path.c_str(), "wbe"));
  if (!f) return platform::SysError(fmt::format("create {}", path), errno);
  // Bytes per frame: 2 channels of 16 bits give 4, and at 48000 Hz a byte rate of 192000.
  const uint32_t blockAlign = static_cast<uint32_t>(format.channels * format.bitsPerSample / 8);
  uint8_t h[HeaderSize] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  Put32(h + 16, 16);  // fmt chunk size
  Put16(h + 20, 1);   // integer PCM
  Put16(h + 22, static_cast<uint32_t>(format.channels));
  Put32(h + 24, static_cast<uint32_t>(format.sampleRate));
  Put32(h + 28, static_cast<uint32_t>(format.sampleRate) * blockAlign);
  Put16(h + 32, blockAlign);
  Put16(h + 34, static_cast<uint32_t>(format.bitsPerSample));
  h[36] = 'd', h[37] = 'a', h[38] = 't', h[39] = 'a';
  // Sizes stay 0 until Close, the usual mark of a stream still being written.
  Put32(h + 4, HeaderSize - 8);
  if (std::fwrite(h, 1, HeaderSize, f.get()) != HeaderSize) return platform::SysError(fmt::format("write {}", path), errno);
  return WavWriter(std::move(f), path, format);
}

platform::Status WavWriter::Write(std::span<const uint8_t> pcm) {
  if (!file_) return platform::Error(fmt::format("write {}: file closed", path_));
  const size_t frame = static_cast<size_t>(format_.channels * format_.bitsPerSample / 8);
  // With 4-byte frames, 10 bytes are cut to 8; the rest is dropped, not kept for the next call.
  const size_t n = pcm.size() - pcm.size() % frame;
  // Checked before anything is written, so data_ never passes what the 32-bit size fields can
  // hold.
  if (data_ + n > MaxData) return platform::Error(fmt::format("write {}: file full (4 GiB)", path_));
  if (std::fwrite(pcm.data(), 1, n, file_.get()) != n) return platform::SysError(fmt::format("write {}", path_), errno);
  data_ += n;
  return {};
}

platform::Status WavWriter::WriteSilence(uint64_t frames) {
  static constexpr std::array<uint8_t, 4096> zeros{};
  const uint64_t frame = static_cast<uint64_t>(format_.channels * format_.bitsPerSample / 8);
  uint64_t left = frames * frame;
  // The whole silence is checked first, so one that does not fit is refused before any of it is
  // written.
  if (data_ + left > MaxData) return platform::Error(fmt::format("write {}: file full (4 GiB)", path_));
  while (left > 0) {
    // Whole frames in every piece, so a failed write never leaves half a frame.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size() - zeros.size() % frame));
    if (auto st = Write(std::span<const uint8_t>(zeros.data(), n)); !st.ok()) return st;
    left -= n;
  }
  return {};
}

platform::Status WavWriter::Close() {
  // Closing again does nothing and reports success.
  if (!file_) return {};
  uint8_t riff[4], data[4];
  // For 1000 bytes of data the RIFF size is 1036, stored at offset 4, and the data size is 1000,
  // at offset 40.
  Put32(riff, static_cast<uint32_t>(data_ + HeaderSize - 8));
  Put32(data, static_cast<uint32_t>(data_));
  std::FILE* f = file_.get();
  const bool ok = std::fseek(f, 4, SEEK_SET) == 0 && std::fwrite(riff, 1, 4, f) == 4 &&
                  std::fseek(f, 40, SEEK_SET) == 0 && std::fwrite(data, 1, 4, f) == 4 && std::fflush(f) == 0;
  // Saved now because fclose may overwrite errno.
  const int err = errno;
  // release gives up ownership first, so the file is not closed a second time. A failed close
  // counts as a failed write, as buffered data may be lost.
  const bool closed = std::fclose(file_.release()) == 0;
  if (!ok || !closed) return platform::SysError(fmt::format("write {}", path_), ok ? errno : err);
  return {};
}

}  // namespace receiver
