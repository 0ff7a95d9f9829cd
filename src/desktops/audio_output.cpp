/*
 * Opens the sound output that playback writes 16-bit interleaved frames to, chosen by the
 * ZEPHYN_AUDIO_OUTPUT variable: the system's ALSA device, a silent sink, or numbered WAV files in
 * a folder. Each output takes frames through write and ends with close, where true lets the sound
 * finish (ALSA drain, WAV rename) and false cuts it off; the destructors close with false. The
 * silent and WAV outputs share a Pacer, so their writes take as long as the sound would on a card,
 * waiting on the caller's PlaybackStop. ALSA devices are tried in turn, default first, and every
 * failure text goes into the final error.
 */
#include "desktops/audio_output.h"

#include <alsa/asoundlib.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/wav.h"
#include "desktops/media_libraries.h"

namespace zephyn::desktops {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps time like a sound card: each write returns when its samples are due.
class Pacer {
 public:
  explicit Pacer(PlaybackStop& stop) : stop_(stop) {}
  // The clock starts at the first write, not at construction. A write is due at the total frame
  // count divided by the rate, counted from that start: once the frames total twice kOutputRate,
  // the call sleeps until two seconds after the first write. It returns whatever sleep_until
  // reports.
  bool pace(std::size_t frames) {
    if (!started_) {
      start_ = Clock::now();
      started_ = true;
    }
    total_ += frames;
    auto due = start_ + std::chrono::microseconds(total_ * 1'000'000 / kOutputRate);
    return stop_.sleep_until(due);
  }

 private:
  PlaybackStop& stop_;
  Clock::time_point start_{};
  bool started_ = false;
  std::uint64_t total_ = 0;
};

class NullOutput final : public AudioOutput {
 public:
  explicit NullOutput(PlaybackStop& stop) : pacer_(stop) {}
  AppResult<> write(const std::int16_t*, std::size_t frames) override {
    // The pacing result is dropped, and this write returns success on every call.
    pacer_.pace(frames);
    return {};
  }
  void close(bool) override {}

 private:
  Pacer pacer_;
};

// <n>.wav.part while it is written, renamed to <n>.wav when the sound has been played.
class WavOutput final : public AudioOutput {
 public:
  WavOutput(std::FILE* file, std::filesystem::path part, std::filesystem::path final_path,
            PlaybackStop& stop)
      : file_(file), part_(std::move(part)), final_(std::move(final_path)), pacer_(stop) {}
  // An output destroyed without close(true) still gets its header rewritten, but its file keeps
  // the .part name.
  ~WavOutput() override { close(false); }

  AppResult<> write(const std::int16_t* samples, std::size_t frames) override {
    // Two bytes per sample on each channel, so 100 frames on two channels make 400 bytes.
    const std::size_t bytes = frames * kOutputChannels * 2;
    // Samples are written little-endian, as WAV wants, on any host.
    std::vector<std::uint8_t> buf(bytes);
    for (std::size_t i = 0; i < frames * kOutputChannels; ++i) {
      auto v = static_cast<std::uint16_t>(samples[i]);
      buf[2 * i] = static_cast<std::uint8_t>(v & 0xff);
      buf[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    if (std::fwrite(buf.data(), 1, bytes, file_) != bytes) {
      return fail(AppError::Kind::Io,
                  fmt::format("cannot write {}: {}", part_.string(), std::strerror(errno)));
    }
    // This is counted only after the whole buffer reached the file, so the header's data size
    // matches the data written.
    data_bytes_ += bytes;
    pacer_.pace(frames);
    return {};
  }

  void close(bool finished) override {
    if (!file_) return;
    std::string header =
        wav_header(kOutputRate, kOutputChannels, static_cast<std::uint32_t>(data_bytes_));
    // The header written at open held a data size of zero; it is overwritten in place now that the
    // size is known.
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(header.data(), 1, header.size(), file_);
    std::fclose(file_);
    file_ = nullptr;
    if (finished) {
      std::error_code ec;
      // A failed rename is absorbed by ec and leaves the sound under its .part name.
      std::filesystem::rename(part_, final_, ec);
    }
  }

 private:
  std::FILE* file_;
  std::filesystem::path part_, final_;
  Pacer pacer_;
  std::uint64_t data_bytes_ = 0;
};

// Shared by every WAV output in the process; it is atomic so that outputs opened at the same time
// get distinct numbers. The first file is 1.wav.
std::atomic<std::uint64_t> g_wav_counter{0};

AppResult<std::unique_ptr<AudioOutput>> open_wav_output(const std::string& folder,
                                                        PlaybackStop& stop) {
  const std::uint64_t n = ++g_wav_counter;
  std::filesystem::path dir(folder);
  auto final_path = dir / fmt::format("{}.wav", n);
  auto part = dir / fmt::format("{}.wav.part", n);
  // In glibc, the e in the mode opens the file close-on-exec.
  std::FILE* f = std::fopen(part.c_str(), "wbe");
  if (!f) {
    return fail(AppError::Kind::Io,
                fmt::format("cannot create {}: {}", part.string(), std::strerror(errno)));
  }
  // This placeholder header makes the samples start after it; close rewrites it with the real data
  // size.
  std::string header = wav_header(kOutputRate, kOutputChannels, 0);
  std::fwrite(header.data(), 1, header.size(), f);
  return std::unique_ptr<AudioOutput>(
      std::make_unique<WavOutput>(f, std::move(part), std::move(final_path), stop));
}

class AlsaOutput final : public AudioOutput {
 public:
  explicit AlsaOutput(snd_pcm_t* pcm) : pcm_(pcm) {}
  ~AlsaOutput() override { close(false); }

  AppResult<> write(const std::int16_t* samples, std::size_t frames) override {
    while (frames > 0) {
      // snd_pcm_writei may accept fewer frames than asked, so the loop moves past the frames it
      // accepted and writes again.
      snd_pcm_sframes_t n = snd_pcm_writei(pcm_, samples, frames);
      if (n < 0) {
        // Underruns and suspends are recovered without messages (the last argument is 1), and the
        // same frames are retried. An error that recovery cannot clear ends the write with ALSA's
        // text.
        n = snd_pcm_recover(pcm_, static_cast<int>(n), 1);
        if (n < 0) return fail(AppError::Kind::Io, snd_strerror(static_cast<int>(n)));
        continue;
      }
      samples += static_cast<std::size_t>(n) * kOutputChannels;
      frames -= static_cast<std::size_t>(n);
    }
    return {};
  }

  void close(bool finished) override {
    if (!pcm_) return;
    if (finished) {
      // Drain plays out what is queued; drop discards it.
      snd_pcm_drain(pcm_);
    } else {
      snd_pcm_drop(pcm_);
    }
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }

 private:
  snd_pcm_t* pcm_;
};

// ALSA prints its own complaints to stderr; ours are the error texts.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

AppResult<snd_pcm_t*> open_pcm(const std::string& name) {
  snd_pcm_t* pcm = nullptr;
  int rc = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
  if (rc < 0)
    return fail(AppError::Kind::Unavailable, fmt::format("{}: {}", name, snd_strerror(rc)));
  // Converted and resampled by ALSA where the device wants something else; 100 ms latency.
  rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                          kOutputChannels, kOutputRate, 1, 100'000);
  if (rc < 0) {
    // The device is closed here so that one refusing the format is not left open.
    snd_pcm_close(pcm);
    return fail(AppError::Kind::Unavailable, fmt::format("{}: {}", name, snd_strerror(rc)));
  }
  return pcm;
}

// Hardware-backed playback devices; the null PCM and other pseudo devices are left out, so
// that a machine without sound hardware reports that instead of playing into nothing.
std::vector<std::string> playback_devices() {
  std::vector<std::string> names;
  void** hints = nullptr;
  // -1 asks for the hints of every card. With no hints the list is empty, and only default is
  // tried.
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return names;
  for (void** h = hints; *h; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    char* ioid = snd_device_name_get_hint(*h, "IOID");
    // A hint without IOID is a device that works in both directions, so it counts as an output.
    if (name && (!ioid || std::string_view(ioid) == "Output")) {
      std::string_view n(name);
      // dsnoop names also carry CARD=, but they are capture devices.
      if (n.find("CARD=") != std::string_view::npos && !n.starts_with("dsnoop")) {
        names.emplace_back(n);
      }
    }
    std::free(name);
    std::free(ioid);
  }
  snd_device_name_free_hint(hints);
  return names;
}

AppResult<std::unique_ptr<AudioOutput>> open_system_output() {
  if (auto ready = load_sound_system(); !ready) return Err(std::move(ready.error()));
  // The handler is installed once per process, before the first open, so ALSA's own messages stay
  // off stderr.
  static std::once_flag quiet;
  std::call_once(quiet, [] { snd_lib_error_set_handler(&quiet_alsa); });
  // default is tried first; each device that fails adds its text to failures, separated by "; ".
  std::vector<std::string> candidates{"default"};
  for (auto& n : playback_devices()) candidates.push_back(std::move(n));
  std::string failures;
  for (const auto& name : candidates) {
    auto pcm = open_pcm(name);
    if (pcm) return std::unique_ptr<AudioOutput>(std::make_unique<AlsaOutput>(*pcm));
    if (!failures.empty()) failures += "; ";
    failures += pcm.error().text();
  }
  return fail(AppError::Kind::Unavailable,
              fmt::format("no audio output device could be opened ({})", failures));
}

}  // namespace

AppResult<std::unique_ptr<AudioOutput>> open_audio_output(PlaybackStop& stop) {
  const char* env = std::getenv("ZEPHYN_AUDIO_OUTPUT");
  std::string_view choice = env ? env : "";
  if (choice.empty() || choice == "system") return open_system_output();
  if (choice == "null") return std::unique_ptr<AudioOutput>(std::make_unique<NullOutput>(stop));
  // A bare "wav:" with no folder falls through to the unknown-output error.
  if (choice.starts_with("wav:") && choice.size() > 4) {
    return open_wav_output(std::string(choice.substr(4)), stop);
  }
  return fail(AppError::Kind::InvalidArgument,
              fmt::format("unknown audio output \"{}\" in ZEPHYN_AUDIO_OUTPUT", choice));
}

}  // namespace zephyn::desktops
