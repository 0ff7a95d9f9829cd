// The audio job's decoder: the file's best audio stream, converted to interleaved signed 16-bit
// samples at the rate and channel count the program's output takes, a slice at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/safe_open.h"

namespace zephyn::media_helper {

class AudioDecoder {
 public:
  // MP3, WAV, FLAC, Ogg, AAC (ADTS) and MP4/M4A, recognised by content; the failure is
  // FFmpeg's text.
  static Result<AudioDecoder, std::string> open(FileDescriptor file, int rate, int channels);
  AudioDecoder(AudioDecoder&&) noexcept;
  ~AudioDecoder();

  // Decodes on until at least `frames` frames (samples of every channel) are ready or the
  // sound ends; returns them, empty once everything has been returned. A damaged packet is
  // skipped, as players do.
  std::vector<std::int16_t> decode(std::size_t frames);

 private:
  struct State;
  explicit AudioDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zephyn::media_helper
