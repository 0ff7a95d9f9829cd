// Where sounds are played: the system's ALSA output, or (chosen by ZEPHYN_AUDIO_OUTPUT) an
// output that drops samples or writes them to WAV files, both at real-time pace. Every output
// takes 48000 Hz, 2 channels, signed 16-bit interleaved samples.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/stop_signal.h"

namespace zephyn::desktops {

inline constexpr int kOutputRate = 48000;
inline constexpr int kOutputChannels = 2;

// Ends a playback early from another thread (program exit).
using PlaybackStop = StopSignal;

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // Plays `frames` frames (2 samples each), returning once the device has taken them.
  virtual Result<void, std::string> write(const std::int16_t* samples, std::size_t frames) = 0;
  // Closes the output: after the whole sound when `finished`, else at once.
  virtual void close(bool finished) = 0;
};

// The output ZEPHYN_AUDIO_OUTPUT names: unset or "system" (ALSA "default", then the machine's
// playback devices; never a null or other pseudo device), "null", or "wav:<folder>".
Result<std::unique_ptr<AudioOutput>, std::string> open_audio_output(PlaybackStop& stop);

}  // namespace zephyn::desktops
