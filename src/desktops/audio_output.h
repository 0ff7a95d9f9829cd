// Where sounds are played: the system's ALSA output, or (chosen by ZEPHYN_AUDIO_OUTPUT) an
// output that drops samples or writes them to WAV files, both at real-time pace. Every output
// takes 48000 Hz, 2 channels, signed 16-bit interleaved samples.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace zephyn::desktops {

inline constexpr int kOutputRate = 48000;
inline constexpr int kOutputChannels = 2;

// Ends a playback early from another thread (program exit); waits made through it wake at once.
class PlaybackStop {
 public:
  void request() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  bool requested() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // Sleeps until `when`; false when a stop came first.
  bool sleep_until(std::chrono::steady_clock::time_point when) {
    std::unique_lock lock(mu_);
    return !cv_.wait_until(lock, when, [&] { return stopped_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // Plays `frames` frames (2 samples each), returning once the device has taken them.
  virtual AppResult<> write(const std::int16_t* samples, std::size_t frames) = 0;
  // Closes the output: after the whole sound when `finished`, else at once.
  virtual void close(bool finished) = 0;
};

// The output ZEPHYN_AUDIO_OUTPUT names: unset or "system" (ALSA "default", then the machine's
// playback devices; never a null or other pseudo device), "null", or "wav:<folder>".
// An unknown choice is InvalidArgument; a library or device that cannot be opened is
// Unavailable; a file that cannot be made is Io.
AppResult<std::unique_ptr<AudioOutput>> open_audio_output(PlaybackStop& stop);

}  // namespace zephyn::desktops
