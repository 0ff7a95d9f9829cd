// The "mic-recorder" module: records the microphone into a WAV file for a voice message.
// The source is the system's default capture device (ALSA, opened when a recording starts),
// or what ZEPHYN_AUDIO_INPUT names: "null" (silence) or "wav:<file>" (that file's samples, all
// of them by the time the recording stops).
#pragma once

#include <chrono>
#include <memory>

#include "shell/module.h"

namespace zephyn {

// A recording longer than this ends by itself; the next stop returns it.
inline constexpr std::chrono::seconds kMaxRecording{600};

std::unique_ptr<shell::Module> mic_recorder_module(std::chrono::seconds cap = kMaxRecording);

}  // namespace zephyn
