#include "plugins/mic_recorder.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/async_runtime.h"
#include "base/dynamic_library.h"
#include "base/safe_open.h"
#include "base/stop_signal.h"
#include "base/wav.h"
#include "shell/app.h"
#include "shell/budget.h"
#include "shell/core_modules.h"

ZEPHYN_FORWARDED_LIBRARY(alsa)

namespace zephyn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using shell::App;
using shell::ModuleDone;
using shell::ModuleError;

// Where the samples come from: 16-bit signed, interleaved.
class AudioInput {
 public:
  virtual ~AudioInput() = default;
  virtual std::uint32_t rate() const = 0;
  virtual std::uint16_t channels() const = 0;
  // Appends what has arrived, at most `room` samples, waiting a little for it (waking early
  // on a stop); with `drain`, only what is there now, at once. An error ends the recording.
  virtual Result<void, std::string> read(std::vector<std::int16_t>& out, StopSignal& stop,
                                         bool drain, std::uint64_t room) = 0;
  // Whether a drain has taken all there was; an input drained in pieces says so when not.
  virtual bool drained() const { return true; }
};

// Silence, as much of it as time passes.
class NullInput final : public AudioInput {
 public:
  std::uint32_t rate() const override { return 48000; }
  std::uint16_t channels() const override { return 1; }
  Result<void, std::string> read(std::vector<std::int16_t>& out, StopSignal& stop, bool drain,
                                 std::uint64_t room) override {
    if (!drain) stop.sleep_for(std::chrono::milliseconds(100));
    const auto now = Clock::now();
    const auto due = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count() * rate() /
        1'000'000);
    const std::uint64_t more = due > given_ ? std::min(due - given_, room) : 0;
    out.resize(out.size() + more, 0);
    given_ += more;
    return {};
  }

 private:
  Clock::time_point start_ = Clock::now();
  std::uint64_t given_ = 0;
};

std::uint32_t le(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A 16-bit PCM WAV file's samples, handed over as fast as they are asked for.
class WavInput final : public AudioInput {
 public:
  static Result<std::unique_ptr<AudioInput>, std::string> open(const std::string& path) {
    // Without blocking: a FIFO or a device opens at once instead of waiting for a writer on
    // the main thread, and is then refused, as only a file's samples are read by position.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return Err(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return Err(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return Err(fmt::format("{}: not a WAV file", path));
    auto in = std::make_unique<WavInput>();
    in->fd_ = std::move(fd);
    in->file_size_ = static_cast<std::uint64_t>(st.st_size);
    if (auto ok = in->read_header(); !ok) return Err(fmt::format("{}: {}", path, ok.error()));
    return std::unique_ptr<AudioInput>(std::move(in));
  }
  std::uint32_t rate() const override { return rate_; }
  std::uint16_t channels() const override { return channels_; }

  Result<void, std::string> read(std::vector<std::int16_t>& out, StopSignal& stop, bool drain,
                                 std::uint64_t room) override {
    if (left_ == 0) {
      // The file is all recorded: quiet until the recording stops.
      if (!drain) stop.sleep_for(std::chrono::milliseconds(100));
      return {};
    }
    // A piece at a time, drained or not: the recording takes the next one from where this
    // ends, and stops asking once it is full.
    const std::uint64_t frame = 2u * channels_;
    const std::uint64_t bytes = std::min(
        {left_, std::uint64_t{kPiece}, std::max(room / channels_, std::uint64_t{1}) * frame});
    buf_.resize(bytes);
    auto& buf = buf_;
    const ssize_t n = ::pread(fd_.get(), buf.data(), buf.size(), static_cast<off_t>(at_));
    if (n < 0) return Err(fmt::format("cannot read: {}", std::strerror(errno)));
    if (n == 0) {
      left_ = 0;  // shorter than its header says
      return {};
    }
    const std::size_t whole = static_cast<std::size_t>(n) / (2u * channels_) * (2u * channels_);
    for (std::size_t i = 0; i + 1 < whole; i += 2)
      out.push_back(static_cast<std::int16_t>(le(&buf[i], 2)));
    at_ += whole;
    left_ = whole == 0 ? 0 : left_ - whole;
    return {};
  }

 private:
  Result<void, std::string> read_header() {
    std::uint8_t h[12];
    if (::pread(fd_.get(), h, 12, 0) != 12 || std::memcmp(h, "RIFF", 4) != 0 ||
        std::memcmp(h + 8, "WAVE", 4) != 0)
      return Err(std::string("not a WAV file"));
    std::uint64_t at = 12;
    bool have_format = false;
    for (;;) {
      std::uint8_t chunk[8];
      if (::pread(fd_.get(), chunk, 8, static_cast<off_t>(at)) != 8)
        return Err(std::string("no data chunk"));
      const std::uint32_t size = le(chunk + 4, 4);
      if (std::memcmp(chunk, "fmt ", 4) == 0) {
        std::uint8_t f[16];
        if (size < 16 || ::pread(fd_.get(), f, 16, static_cast<off_t>(at + 8)) != 16)
          return Err(std::string("short format chunk"));
        if (le(f, 2) != 1 || le(f + 14, 2) != 16) return Err(std::string("not 16-bit PCM"));
        channels_ = static_cast<std::uint16_t>(le(f + 2, 2));
        rate_ = le(f + 4, 4);
        if (channels_ < 1 || channels_ > 8 || rate_ < 8000 || rate_ > 192000)
          return Err(fmt::format("unsupported format ({} Hz, {} channels)", rate_, channels_));
        have_format = true;
      } else if (std::memcmp(chunk, "data", 4) == 0) {
        if (!have_format) return Err(std::string("data before the format chunk"));
        at_ = at + 8;
        // What the file holds, whatever the header claims (a header may say 4 GiB of a file
        // of a few bytes).
        left_ = std::min<std::uint64_t>(size, file_size_ > at_ ? file_size_ - at_ : 0);
        return {};
      }
      at += 8 + size + (size & 1);
    }
  }

  bool drained() const override { return left_ == 0; }

  static constexpr std::size_t kPiece = 1 << 20;

  FileDescriptor fd_;
  std::uint64_t file_size_ = 0;
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;
  std::uint64_t at_ = 0;
  std::uint64_t left_ = 0;
  std::vector<std::uint8_t> buf_;
};

// ALSA prints its own complaints to stderr; ours are the error texts.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// The system's default capture device, 48 kHz mono (ALSA converts from what the device has).
class AlsaInput final : public AudioInput {
 public:
  static Result<std::unique_ptr<AudioInput>, std::string> open() {
    if (auto ready = forwarded_library_status(&zephyn_forward_load_alsa); !ready)
      return Err(std::move(ready.error()));
    static std::once_flag quiet;
    std::call_once(quiet, [] { snd_lib_error_set_handler(&quiet_alsa); });
    snd_pcm_t* pcm = nullptr;
    int rc = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, 0);
    if (rc < 0) return Err(std::string(snd_strerror(rc)));
    rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 48000, 1,
                            100'000);
    if (rc < 0) {
      snd_pcm_close(pcm);
      return Err(std::string(snd_strerror(rc)));
    }
    auto in = std::make_unique<AlsaInput>();
    in->pcm_ = pcm;
    return std::unique_ptr<AudioInput>(std::move(in));
  }
  ~AlsaInput() override {
    if (pcm_) snd_pcm_close(pcm_);
  }
  std::uint32_t rate() const override { return 48000; }
  std::uint16_t channels() const override { return 1; }

  Result<void, std::string> read(std::vector<std::int16_t>& out, StopSignal&, bool drain,
                                 std::uint64_t room) override {
    snd_pcm_uframes_t frames = 4800;  // a tenth of a second
    if (drain) {
      const snd_pcm_sframes_t avail = snd_pcm_avail(pcm_);
      if (avail <= 0) return {};
      frames = static_cast<snd_pcm_uframes_t>(avail);
    }
    frames = static_cast<snd_pcm_uframes_t>(std::min<std::uint64_t>(frames, room));
    if (frames == 0) return {};
    const std::size_t at = out.size();
    out.resize(at + frames);
    snd_pcm_sframes_t n = snd_pcm_readi(pcm_, out.data() + at, frames);
    if (n < 0) n = snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0 ? n : 0;
    if (n < 0) {
      out.resize(at);
      return Err(std::string(snd_strerror(static_cast<int>(n))));
    }
    out.resize(at + static_cast<std::size_t>(n));
    return {};
  }

 private:
  snd_pcm_t* pcm_ = nullptr;
};

// The application's environment (a test gives its own), else the process's.
std::optional<std::string> env_of(const App& app, const char* name) {
  if (app.context().env) return app.context().env(name);
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

Result<std::unique_ptr<AudioInput>, std::string> open_input(const App& app) {
  const std::string choice = env_of(app, "ZEPHYN_AUDIO_INPUT").value_or("");
  if (choice.empty() || choice == "system") return AlsaInput::open();
  if (choice == "null") return std::unique_ptr<AudioInput>(std::make_unique<NullInput>());
  if (choice.starts_with("wav:") && choice.size() > 4) return WavInput::open(choice.substr(4));
  return Err(fmt::format("unknown audio input \"{}\" in ZEPHYN_AUDIO_INPUT", choice));
}

// A new file of its own in `dir`, only the user's: recording-<time>-<random>.wav.
Result<std::pair<fs::path, FileDescriptor>, std::string> create_recording_file(
    const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  std::random_device random;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto path =
        dir / fmt::format("recording-{}-{:08x}.wav",
                          std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
                          random());
    FileDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) return std::make_pair(std::move(path), std::move(fd));
    if (errno != EEXIST)
      return Err(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
  }
  return Err(fmt::format("cannot create a file in {}", dir.string()));
}

// One recording: a thread moves the samples from the input into the file, whose header is
// kept up to date as it grows, so what was recorded stays playable whatever happens next.
class Recording {
 public:
  Recording(std::unique_ptr<AudioInput> input, fs::path path, FileDescriptor fd,
            std::chrono::seconds cap, shell::Budget::Lease descriptors)
      : descriptors_(std::move(descriptors)),
        input_(std::move(input)),
        path_(std::move(path)),
        fd_(std::move(fd)),
        cap_samples_(static_cast<std::uint64_t>(cap.count()) * input_->rate() *
                     input_->channels()) {
    write_header();
    thread_ = std::thread([this] { run(); });
  }
  ~Recording() { (void)finish(); }

  // Ends the recording (what the input holds now is kept) and closes the file.
  Result<fs::path, std::string> finish() {
    stop_.request();
    if (thread_.joinable()) thread_.join();
    if (!error_.empty()) return Err(error_);
    return path_;
  }

 private:
  void run() {
    std::vector<std::int16_t> samples;
    while (!stop_.requested() && !full()) {
      samples.clear();
      if (auto r = input_->read(samples, stop_, false, room()); !r) {
        error_ = r.error();
        break;
      }
      if (!append(samples)) break;
    }
    // What is there now, a piece at a time, until the input has no more or the cap is reached.
    bool more = error_.empty();
    while (more && !full()) {
      samples.clear();
      if (auto r = input_->read(samples, stop_, true, room()); !r) break;
      more = append(samples) && !samples.empty() && !input_->drained();
    }
    input_.reset();  // the device is given back at once
    fd_ = FileDescriptor();
    descriptors_.release();
  }

  std::uint64_t room() const { return cap_samples_ - std::min(written_, cap_samples_); }

  bool full() const { return written_ >= cap_samples_; }

  bool append(const std::vector<std::int16_t>& samples) {
    const std::size_t n = std::min<std::uint64_t>(samples.size(), cap_samples_ - written_);
    if (n == 0) return true;
    std::string bytes(n * 2, '\0');
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = static_cast<std::uint16_t>(samples[i]);
      bytes[2 * i] = static_cast<char>(v & 0xff);
      bytes[2 * i + 1] = static_cast<char>(v >> 8);
    }
    if (::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(44 + written_ * 2)) !=
        static_cast<ssize_t>(bytes.size())) {
      error_ = fmt::format("cannot write {}: {}", path_.string(), std::strerror(errno));
      return false;
    }
    written_ += n;
    return write_header();
  }

  bool write_header() {
    const std::string h =
        wav_header(input_->rate(), input_->channels(), static_cast<std::uint32_t>(written_ * 2));
    if (::pwrite(fd_.get(), h.data(), h.size(), 0) != static_cast<ssize_t>(h.size())) {
      error_ = fmt::format("cannot write {}: {}", path_.string(), std::strerror(errno));
      return false;
    }
    return true;
  }

  shell::Budget::Lease descriptors_;  // the input's and the file's, given back as they close
  std::unique_ptr<AudioInput> input_;
  const fs::path path_;
  FileDescriptor fd_;
  const std::uint64_t cap_samples_;
  std::uint64_t written_ = 0;  // samples
  std::string error_;
  StopSignal stop_;
  std::thread thread_;
};

class Recorder {
 public:
  static constexpr std::uint64_t kDescriptors = 2;

  explicit Recorder(std::chrono::seconds cap) : cap_(cap) {}

  ModuleDone start(shell::Call& call) {
    App& app = call.app;
    std::lock_guard lock(mu_);
    // One that ended by itself is still the page's until it stops it.
    if (current_) return Err(ModuleError::failed("a recording is already running"));
    // Its input and its file are two of the page's descriptors while it runs.
    const auto& budget = app.resources(call.inv.webview_label).budgets().descriptors;
    auto lease = budget->try_take(kDescriptors);
    if (!lease) return Err(ModuleError::limit(shell::too_many_resources_text(budget->limit())));
    auto input = open_input(app);
    if (!input)
      return Err(ModuleError::unavailable("could not open the microphone: " + input.error()));
    auto cache = app.path().app_cache_dir();
    if (!cache) return Err(ModuleError::io(std::move(cache).error()));
    auto file = create_recording_file(*cache / "recordings");
    if (!file) return Err(ModuleError::io(std::move(file).error()));
    current_ = std::make_unique<Recording>(std::move(*input), std::move(file->first),
                                           std::move(file->second), cap_, std::move(*lease));
    return {};
  }

  void stop(shell::Call& call) {
    std::shared_ptr<Recording> recording;
    {
      std::lock_guard lock(mu_);
      recording = std::move(current_);
    }
    if (!recording)
      return (void)shell::send_reply(
          call.inv.responder, ModuleDone(Err(ModuleError::failed("no recording is running"))));
    // The last samples are written and the thread joined off the main thread.
    call.app.runtime().post_blocking(
        [recording = std::move(recording), responder = call.inv.responder] {
          auto path = recording->finish();
          if (!path) return (void)responder.reject(path.error());
          responder.resolve(path->string());
        });
  }

 private:
  const std::chrono::seconds cap_;
  std::mutex mu_;
  std::unique_ptr<Recording> current_;  // finished with its header when the module goes
};

ModuleDone start_recording(std::shared_ptr<Recorder> recorder, shell::Call& call) {
  return recorder->start(call);
}

void stop_recording(std::shared_ptr<Recorder> recorder, shell::Call& call) { recorder->stop(call); }

}  // namespace

std::unique_ptr<shell::Module> mic_recorder_module(std::chrono::seconds cap) {
  auto m = std::make_unique<shell::TableModule>("mic-recorder");
  const auto recorder = bind::given(std::make_shared<Recorder>(cap));
  m->on<&start_recording>("start_recording", recorder)
      .on<&stop_recording>("stop_recording", recorder);
  return m;
}

}  // namespace zephyn
