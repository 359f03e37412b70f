#pragma once
// Writes PCM to a WAV file: a 44-byte header whose sizes are filled in on Close.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "platform/core/error.h"

namespace receiver {

struct WavFormat {
  int sampleRate;
  int channels;
  int bitsPerSample;
};

class WavWriter {
 public:
  static platform::Result<WavWriter> Create(const std::string& path, WavFormat format);

  // Appends the whole frames of pcm; a trailing partial frame is dropped. Fails once
  // the data would no longer fit the format's 32-bit sizes.
  platform::Status Write(std::span<const uint8_t> pcm);
  // Appends frames of silence, under the same limit.
  platform::Status WriteSilence(uint64_t frames);
  // Fills in the sizes and closes the file.
  platform::Status Close();

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  WavWriter(std::unique_ptr<std::FILE, Closer> file, std::string path, WavFormat format)
      : file_(std::move(file)), path_(std::move(path)), format_(format) {}

  std::unique_ptr<std::FILE, Closer> file_;
  std::string path_;
  WavFormat format_;
  uint64_t data_ = 0;
};

}  // namespace receiver
