// The audio job's decoder: the file's best audio stream, converted to interleaved signed 16-bit
// samples at the rate and channel count the program's output takes, a slice at a time. A stream
// whose channels, rate or sample format change between frames (joined MP3 files) is converted
// on with a resampler made for the new input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/safe_open.h"

namespace zephyn::media_helper {

// Input sample rates the resampler is made for: beyond them its set-up alone takes seconds of
// processor time and hundreds of MiB before it fails.
inline constexpr int kMinInputRate = 1;
inline constexpr int kMaxInputRate = 768000;

class AudioDecoder {
 public:
  // MP3, WAV, FLAC, Ogg, AAC (ADTS) and MP4/M4A, recognised by content; the failure is
  // FFmpeg's text, or "input sample rate <n> Hz is outside 1–768000 Hz".
  static Result<AudioDecoder, std::string> open(FileDescriptor file, int rate, int channels);
  AudioDecoder(AudioDecoder&&) noexcept;
  ~AudioDecoder();

  // Decodes on until at least `frames` frames (samples of every channel) are ready or the
  // sound ends; returns them, empty once everything has been returned. A damaged packet is
  // skipped, as players do. A later frame whose input the resampler cannot be made for ends
  // the decoding with the failure (after the samples decoded before it).
  Result<std::vector<std::int16_t>, std::string> decode(std::size_t frames);

 private:
  struct State;
  explicit AudioDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zephyn::media_helper
