// Sound playback through the WAV output: every accepted format comes out as 48 kHz stereo of
// the right length and pitch; the steps fail in their order with their log lines; the number
// of sounds at once is capped; the program's exit stops them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "desktops/common_cmd.h"
#include "media_fixture.h"
#include "support/log_capture.h"

namespace zephyn::desktops {
namespace {

namespace fs = std::filesystem;

TEST(AudioPath, StaysInsideTheAudioFolder) {
  const fs::path r = "/res";
  struct Case {
    std::string filename;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases{
      {"bell.mp3", "/res/audio/bell.mp3"},
      {"sub/dir/x.wav", "/res/audio/sub/dir/x.wav"},
      {"a/../b.mp3", "/res/audio/a/_up_/b.mp3"},
      {"../bell.mp3", "/res/audio/_up_/bell.mp3"},
      {"../../../etc/passwd", "/res/audio/_up_/_up_/_up_/etc/passwd"},
      {"./x.mp3", "/res/audio/x.mp3"},
      {"", "/res/audio"},
      {"/etc/passwd", std::nullopt},
      {"a//b.mp3", std::nullopt},
      {"a/", std::nullopt},
      {std::string("a\0b.mp3", 7), std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = resolve_audio_path(r, c.filename);
    ASSERT_EQ(static_cast<bool>(p), c.want.has_value()) << c.filename;
    if (c.want) {
      EXPECT_EQ(p->string(), *c.want) << c.filename;
    }
  }
}

struct Wav {
  int rate = 0, channels = 0, bits = 0;
  std::vector<std::int16_t> samples;
  double seconds() const { return static_cast<double>(samples.size()) / channels / rate; }
};

Wav read_wav(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), {});
  Wav w;
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
  };
  auto u16 = [&](std::size_t at) { return u32(at) & 0xffff; };
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0) return w;
  // Walks the chunks: the ffmpeg program writes a LIST chunk before the data.
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    std::string id = b.substr(at, 4);
    std::uint32_t size = u32(at + 4);
    if (id == "fmt ") {
      w.channels = static_cast<int>(u16(at + 10));
      w.rate = static_cast<int>(u32(at + 12));
      w.bits = static_cast<int>(u16(at + 22));
    } else if (id == "data") {
      std::size_t n = std::min<std::size_t>(size, b.size() - at - 8) / 2;
      w.samples.resize(n);
      if (n > 0) std::memcpy(w.samples.data(), b.data() + at + 8, n * 2);
      break;
    }
    at += 8 + size + (size & 1);
  }
  return w;
}

// The left channel's frequency from its rising crossings, measured between the first and the
// last one, so that silence a codec adds around the tone does not count; the margin keeps
// low-level noise out.
double pitch(const Wav& w) {
  std::vector<std::size_t> rises;
  bool low = false;
  for (std::size_t i = 0; i < w.samples.size(); i += static_cast<std::size_t>(w.channels)) {
    if (w.samples[i] < -500) low = true;
    if (low && w.samples[i] > 500) {
      rises.push_back(i / static_cast<std::size_t>(w.channels));
      low = false;
    }
  }
  if (rises.size() < 2) return 0;
  return static_cast<double>(rises.size() - 1) * w.rate /
         static_cast<double>(rises.back() - rises.front());
}

class Playback : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "resources/audio");
    fs::create_directories(out_);
    setenv("ZEPHYN_AUDIO_OUTPUT", ("wav:" + out_.string()).c_str(), 1);
  }
  void TearDown() override { unsetenv("ZEPHYN_AUDIO_OUTPUT"); }

  shell::Paths paths() const {
    fs::path res = dir_.path() / "resources";
    return shell::Paths("com.zephyn.pc",
                        [res](std::string_view name) -> std::optional<std::string> {
                          if (name == "ZEPHYN_RESOURCE_DIR") return res.string();
                          return std::nullopt;
                        });
  }
  // A 440 Hz tone encoded by the ffmpeg program into resources/audio/<name>.
  void tone(const std::string& name, double seconds, std::vector<std::string> codec) {
    std::vector<std::string> argv{
        "ffmpeg",
        "-nostdin",
        "-loglevel",
        "error",
        "-y",
        "-f",
        "lavfi",
        "-i",
        "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds)};
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back((dir_.path() / "resources/audio" / name).string());
    ASSERT_EQ(testing::run_program(argv), 0) << name;
  }
  // How long the ffmpeg program decodes the file to be, at 48 kHz stereo.
  double reference_seconds(const std::string& name) {
    fs::path ref = dir_.path() / ("ref-" + name + ".wav");
    EXPECT_EQ(testing::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i",
                                    (dir_.path() / "resources/audio" / name).string(), "-ar",
                                    "48000", "-ac", "2", "-c:a", "pcm_s16le", ref.string()}),
              0);
    return read_wav(ref).seconds();
  }
  std::vector<std::string> outputs() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  media_ipc::MediaHelper helper_;
  testing::TempDir dir_{"zephyn-desktops"};
  fs::path out_ = dir_.path() / "out";
};

TEST_F(Playback, EveryAcceptedFormatPlaysAt48kStereoWithItsLengthAndPitch) {
  struct Case {
    std::string name;
    std::vector<std::string> codec;
  };
  const std::vector<Case> cases{
      {"tone.mp3", {"-c:a", "libmp3lame"}},
      {"tone.wav", {"-c:a", "pcm_s16le"}},
      {"tone.flac", {"-c:a", "flac"}},
      {"tone.ogg", {"-c:a", "libvorbis"}},
      {"tone.aac", {"-c:a", "aac", "-f", "adts"}},
      {"tone.m4a", {"-c:a", "aac"}},
  };
  for (const auto& c : cases) {
    tone(c.name, 0.5, c.codec);
    PlaybackStop stop;
    play_audio_file(paths(), c.name, stop, helper_);
    auto names = outputs();
    ASSERT_EQ(names.size(), 1u) << c.name;
    ASSERT_TRUE(names[0].ends_with(".wav")) << names[0];
    fs::path out = out_ / names[0];
    Wav w = read_wav(out);
    fs::remove(out);
    EXPECT_EQ(w.rate, 48000) << c.name;
    EXPECT_EQ(w.channels, 2) << c.name;
    EXPECT_EQ(w.bits, 16) << c.name;
    EXPECT_NEAR(w.seconds(), reference_seconds(c.name), 0.030) << c.name;
    EXPECT_NEAR(pitch(w), 440.0, 440.0 * 0.02) << c.name;
  }
}

TEST_F(Playback, StepsFailInOrderWithOneErrorLine) {
  std::ofstream(dir_.path() / "resources/audio/text.mp3") << "not a sound at all\n";
  struct Case {
    std::string filename;
    std::string log;
    bool leaves_output;
  };
  const std::vector<Case> cases{
      {"missing.mp3", "Audio playback failed: 打开音频文件失败: No such file or directory", false},
      {"", "Audio playback failed: 打开音频文件失败: Is a directory", false},
      {"/abs.mp3", "Audio playback failed: 解析音频路径失败: /abs.mp3 is not a relative path",
       false},
      // The output opens before decoding, so the failed sound leaves an empty WAV.
      {"text.mp3", "Audio playback failed: 解码音频文件失败: ", true},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    PlaybackStop stop;
    play_audio_file(paths(), c.filename, stop, helper_);
    EXPECT_EQ(log.count(logging::Level::Error, "[zephyn_app_lib::desktops::common_cmd] " + c.log),
              1u)
        << c.filename;
    EXPECT_EQ(log.lines().size(), 1u) << c.filename;
    auto names = outputs();
    ASSERT_EQ(names.size(), c.leaves_output ? 1u : 0u) << c.filename;
    if (c.leaves_output) {
      EXPECT_TRUE(names[0].ends_with(".wav")) << names[0];
      EXPECT_TRUE(read_wav(out_ / names[0]).samples.empty());
    }
  }
  unsetenv("ZEPHYN_AUDIO_OUTPUT");
  setenv("ZEPHYN_AUDIO_OUTPUT", "speakers", 1);
  tone("ok.wav", 0.1, {"-c:a", "pcm_s16le"});
  testing::LogCapture log;
  PlaybackStop stop;
  play_audio_file(paths(), "ok.wav", stop, helper_);
  EXPECT_EQ(
      log.count(logging::Level::Error,
                "Audio playback failed: 创建音频输出流失败: unknown audio output \"speakers\""),
      1u);
}

TEST_F(Playback, AtMostFourPlayAtOnceAndExitStopsThemLeavingTheirFilesUnfinished) {
  tone("long.wav", 30, {"-c:a", "pcm_s16le"});
  Playbacks playbacks;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(playbacks.start(
        [p = paths(), h = &helper_](PlaybackStop& s) { play_audio_file(p, "long.wav", s, *h); }));
  }
  EXPECT_FALSE(playbacks.start([](PlaybackStop&) { FAIL() << "a fifth sound started"; }));
  EXPECT_EQ(playbacks.running(), 4u);
  playbacks.stop_all();
  EXPECT_EQ(playbacks.running(), 0u);
  // Stopped sounds were not played to their end: their files keep the ".part" name.
  for (const auto& name : outputs()) EXPECT_TRUE(name.ends_with(".wav.part")) << name;
  EXPECT_EQ(outputs().size(), 4u);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(playbacks.start([&](PlaybackStop&) { ran = true; }));
  playbacks.stop_all();
  EXPECT_TRUE(ran);
}

// The command hands a playback to its thread only after the reply: until the hand-over comes
// nothing runs, yet the playback counts towards the cap, and the exit still runs it, stopped.
TEST(Playbacks, ADeferredHandOverStartsThePlaybackWhenItComes) {
  Playbacks playbacks;
  std::vector<std::function<void()>> later;
  auto defer = [&](std::function<void()> hand_over) { later.push_back(std::move(hand_over)); };
  std::promise<bool> first;
  auto first_ran = first.get_future();
  ASSERT_TRUE(playbacks.start([&](PlaybackStop& s) { first.set_value(s.requested()); }, defer));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(playbacks.running(), 1u);
  EXPECT_EQ(first_ran.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  later[0]();
  EXPECT_FALSE(first_ran.get());  // ran, not told to stop

  Playbacks others;
  std::atomic<int> stopped{0};
  auto counted = [&](PlaybackStop& s) { stopped += s.requested() ? 1 : 0; };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(others.start(counted, defer));
  EXPECT_FALSE(others.start(counted, defer));
  EXPECT_EQ(later.size(), 5u);
  others.stop_all();
  EXPECT_EQ(stopped, 4);
  EXPECT_EQ(others.running(), 0u);
  for (std::size_t i = 1; i < later.size(); ++i) later[i]();  // late hand-overs do nothing
  EXPECT_EQ(others.running(), 0u);
}

// A thread that ends one sound and finds the next already started must still wait for that
// one's hand-over: the second call's reply may not have gone out yet.
TEST(Playbacks, AThreadDoneWithOneSoundDoesNotTakeTheNextBeforeItsHandOver) {
  Playbacks playbacks;
  std::vector<std::function<void()>> later;
  auto defer = [&](std::function<void()> hand_over) { later.push_back(std::move(hand_over)); };
  std::promise<bool> second;
  auto second_stopped = second.get_future();
  std::promise<void> first;
  auto first_done = first.get_future();
  // The second sound is started while the first plays, on the thread that then comes free.
  ASSERT_TRUE(playbacks.start([&](PlaybackStop&) {
    EXPECT_TRUE(playbacks.start([&](PlaybackStop& s) { second.set_value(s.requested()); }, defer));
    first.set_value();
  }));
  first_done.wait();
  // Never handed over: only the exit runs it, told to stop.
  playbacks.stop_all();
  EXPECT_TRUE(second_stopped.get());
  ASSERT_EQ(later.size(), 1u);
  later[0]();
  EXPECT_EQ(playbacks.running(), 0u);
}

}  // namespace
}  // namespace zephyn::desktops
