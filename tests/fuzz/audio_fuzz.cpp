// Drives the media helper's audio decoder with arbitrary files, passed as the helper gets them:
// a descriptor (here of a memory file). Whatever the input, decoding ends, with a failure or
// with whole frames of the output's channel count; the sanitizers watch everything between.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/media_input.h"
#include "media_helper/audio_decoder.h"

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
// A file may declare a rate of 1 Hz: each of its samples becomes 48000 frames. Ten seconds of
// output are enough to reach every path; the rest would only be more of the same.
constexpr std::size_t kMostFrames = 10 * kRate;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = zephyn::fuzz::memory_file("audio_fuzz", data, size);
  auto decoder = zephyn::media_helper::AudioDecoder::open(std::move(file), kRate, kChannels);
  if (!decoder) return 0;
  for (std::size_t frames = 0; frames < kMostFrames;) {
    auto slice = decoder->decode(kRate / 10);
    if (!slice || slice->empty()) break;
    if (slice->size() % kChannels != 0) std::abort();
    frames += slice->size() / kChannels;
  }
  return 0;
}
