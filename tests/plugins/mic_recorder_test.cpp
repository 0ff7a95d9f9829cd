// The mic-recorder module with a WAV file as its microphone: the recorded samples, the file's
// header after a stop, after the cap and after the program ends, and the refusals.
#include "plugins/mic_recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/wav.h"
#include "support/headless_app.h"
#include "support/patience.h"
#include "support/temp_dir.h"

namespace zephyn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

// What a WAV file holds, its header's sizes checked against the file's own.
struct Wav {
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::string data;
};
Wav parse(const std::string& file) {
  Wav w;
  EXPECT_GE(file.size(), 44u);
  if (file.size() < 44) return w;
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(file, 4), file.size() - 8) << "RIFF size";
  EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(file, 20) & 0xffff, 1u) << "PCM";
  w.channels = le32(file, 22) & 0xffff;
  w.rate = le32(file, 24);
  EXPECT_EQ(le32(file, 34) & 0xffff, 16u) << "bits per sample";
  EXPECT_EQ(file.substr(36, 4), "data");
  EXPECT_EQ(le32(file, 40), file.size() - 44) << "data size";
  w.data = file.substr(44);
  return w;
}

// A recognisable sound: every sample differs from its neighbours.
std::string samples(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::uint16_t>(i * 7919 + 13);
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  }
  return out;
}

class MicRecorder : public ::testing::Test {
 protected:
  // The source: 8000 Hz stereo, `frames` frames, with a chunk before the format (which readers
  // must step over) and an odd-sized one.
  void write_source(std::size_t frames) {
    source_data_ = samples(frames * 2);
    std::string header = wav_header(8000, 2, static_cast<std::uint32_t>(source_data_.size()));
    std::string file =
        header.substr(0, 12) + "LIST" + std::string("\x03\0\0\0abc\0", 8) + header.substr(12);
    std::ofstream(dir_ / "source.wav", std::ios::binary) << file << source_data_;
  }

  std::unique_ptr<testing::HeadlessApp> app(std::string input,
                                            std::chrono::seconds cap = kMaxRecording) {
    return std::make_unique<testing::HeadlessApp>(
        std::map<std::string, std::string>{{"HOME", (dir_ / "home").string()},
                                           {"XDG_CACHE_HOME", (dir_ / "cache").string()},
                                           {"ZEPHYN_AUDIO_INPUT", std::move(input)}},
        [cap](shell::AppContext& ctx, shell::AppBuilder& builder) {
          ctx.permission_check = [](auto...) -> Result<void, std::string> { return {}; };
          builder.module(mic_recorder_module(cap));
        });
  }
  std::string wav_input() const { return "wav:" + (dir_ / "source.wav").string(); }
  fs::path recordings() const { return dir_ / "cache/com.zephyn.pc/recordings"; }

  testing::TempDir dir_{"zephyn-mic"};
  std::string source_data_;
};

TEST_F(MicRecorder, ARecordingHoldsTheMicrophonesSamplesInAFreshPrivateFile) {
  write_source(12345);
  auto h = app(wav_input());
  std::vector<std::string> paths;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(h->call_text("plugin:mic-recorder|start_recording"), R"({"ok":null})");
    auto stopped = h->call("plugin:mic-recorder|stop_recording");
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    const fs::path path = stopped["ok"].get<std::string>();
    EXPECT_TRUE(path.is_absolute());
    EXPECT_EQ(path.parent_path(), recordings());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const Wav w = parse(read(path));
    EXPECT_EQ(w.rate, 8000u);
    EXPECT_EQ(w.channels, 2u);
    EXPECT_TRUE(w.data == source_data_)
        << w.data.size() << " bytes recorded of " << source_data_.size();
    paths.push_back(path.string());
  }
  EXPECT_NE(paths[0], paths[1]);
}

TEST_F(MicRecorder, RefusesWhatCannotBeDone) {
  write_source(100);
  struct Case {
    std::string input;
    std::vector<std::pair<std::string, std::string>> calls;  // command, reply
  };
  const std::vector<Case> cases{
      {wav_input(),
       {{"stop_recording", R"({"error":"no recording is running"})"},
        {"start_recording", R"({"ok":null})"},
        {"start_recording", R"({"error":"a recording is already running"})"}}},
      {"wav:" + (dir_ / "missing.wav").string(),
       {{"start_recording", R"({"error":"could not open the microphone: cannot open )" +
                                (dir_ / "missing.wav").string() +
                                R"(: No such file or directory"})"},
        {"stop_recording", R"({"error":"no recording is running"})"}}},
      {"speaker",
       {{"start_recording",
         R"({"error":"could not open the microphone: unknown audio input \"speaker\" in ZEPHYN_AUDIO_INPUT"})"}}},
  };
  std::ofstream(dir_ / "not.wav") << "RIFX....";
  for (const auto& c : cases) {
    auto h = app(c.input);
    for (const auto& [command, reply] : c.calls)
      EXPECT_EQ(h->call_text("plugin:mic-recorder|" + command), reply) << c.input << " " << command;
  }
  auto h = app("wav:" + (dir_ / "not.wav").string());
  EXPECT_EQ(h->call_text("plugin:mic-recorder|start_recording"),
            R"({"error":"could not open the microphone: )" + (dir_ / "not.wav").string() +
                R"(: not a WAV file"})");
}

// The source as it is on disk, whatever its header says, and never a wait for a writer: a
// data chunk that claims 4 GiB of a file of a few kilobytes records what the file holds, and a
// FIFO nobody writes to is refused at once.
TEST_F(MicRecorder, RecordsWhatTheSourceFileHoldsAndNeverWaitsForAWriter) {
  struct Case {
    std::string name;
    std::uint32_t claimed;  // the data chunk's size in the header; 0: the true one
    std::size_t frames;     // 8000 Hz stereo frames in the file
    bool fifo;
    std::string start;  // the start's reply; the stop then returns the file's samples
  };
  const fs::path fifo = dir_ / "fifo.wav";
  const std::vector<Case> cases{
      {"a whole file", 0, 4000, false, R"({"ok":null})"},
      {"4 GiB claimed", 0xFFFFFFFF, 4000, false, R"({"ok":null})"},
      {"a byte more than the file", 4000 * 4 + 1, 4000, false, R"({"ok":null})"},
      {"an odd frame cut", 0x10000, 4000, false, R"({"ok":null})"},
      {"a FIFO without a writer", 0, 0, true,
       R"({"error":"could not open the microphone: )" + fifo.string() + R"(: not a WAV file"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(fifo);
    std::string data = samples(c.frames * 2);
    if (c.name == "an odd frame cut") data += "\x01\x02\x03";
    std::string input = wav_input();
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      input = "wav:" + fifo.string();
    } else {
      std::ofstream(dir_ / "source.wav", std::ios::binary)
          << wav_header(8000, 2, c.claimed ? c.claimed : static_cast<std::uint32_t>(data.size()))
          << data;
    }
    auto h = app(input);
    ASSERT_EQ(h->call_text("plugin:mic-recorder|start_recording"), c.start);
    if (c.fifo) {
      EXPECT_EQ(h->call_text("plugin:mic-recorder|stop_recording"),
                R"({"error":"no recording is running"})");
      continue;
    }
    auto stopped = h->call("plugin:mic-recorder|stop_recording");
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    const Wav w = parse(read(stopped["ok"].get<std::string>()));
    // Whole frames only.
    const std::string whole = data.substr(0, data.size() / 4 * 4);
    EXPECT_TRUE(w.data == whole) << w.data.size() << " bytes recorded of " << whole.size();
  }
}

// A live recording holds two of its page's descriptors (its input and its file): refused when
// the page has no two left, given back when it stops.
TEST_F(MicRecorder, ALiveRecordingHoldsDescriptorsOfThePagesBudget) {
  write_source(1000);
  auto h = app(wav_input());
  const auto budget = h->app().resources("login").budgets().descriptors;
  const std::string refused =
      R"x({"error":"too many open resources ()x" + std::to_string(budget->limit()) + R"x()"})x";
  struct Step {
    std::uint64_t others;  // descriptors the page's other resources hold
    std::string command;
    std::string reply;
    std::uint64_t used;  // the budget's count after the call
  };
  const std::vector<Step> steps{
      {0, "start_recording", R"({"ok":null})", 2},
      {0, "stop_recording", "", 0},
      {budget->limit() - 1, "start_recording", refused, budget->limit() - 1},
      {budget->limit(), "start_recording", refused, budget->limit()},
      {budget->limit() - 2, "start_recording", R"({"ok":null})", budget->limit()},
      {budget->limit() - 2, "stop_recording", "", budget->limit() - 2},
  };
  for (const auto& step : steps) {
    auto others = budget->try_take(step.others);
    ASSERT_TRUE(others);
    const std::string reply = h->call_text("plugin:mic-recorder|" + step.command);
    if (!step.reply.empty())
      EXPECT_EQ(reply, step.reply) << step.command;
    else
      EXPECT_TRUE(reply.starts_with(R"({"ok":")")) << reply;
    EXPECT_EQ(budget->used(), step.used) << step.command << " " << step.others;
  }
  EXPECT_EQ(budget->used(), 0u);
}

TEST_F(MicRecorder, ARecordingStopsByItselfAtTheCapAndTheNextStopReturnsIt) {
  write_source(8000 * 3);  // three seconds; the cap is one
  auto h = app(wav_input(), std::chrono::seconds(1));
  ASSERT_EQ(h->call_text("plugin:mic-recorder|start_recording"), R"({"ok":null})");
  // Ended by itself: its header already says one second, and it grows no more.
  ASSERT_FALSE(fs::is_empty(recordings()));
  const fs::path path = fs::directory_iterator(recordings())->path();
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  while (read(path).size() < 44 + 8000 * 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(h->call_text("plugin:mic-recorder|start_recording"),
            R"({"error":"a recording is already running"})");
  auto stopped = h->call("plugin:mic-recorder|stop_recording");
  ASSERT_EQ(stopped["ok"], path.string());
  const Wav w = parse(read(path));
  EXPECT_TRUE(w.data == source_data_.substr(0, 8000 * 4)) << w.data.size();
}

TEST_F(MicRecorder, WhatWasRecordedStaysPlayableWhenTheProgramEnds) {
  write_source(5000);
  {
    auto h = app(wav_input());
    ASSERT_EQ(h->call_text("plugin:mic-recorder|start_recording"), R"({"ok":null})");
  }
  ASSERT_FALSE(fs::is_empty(recordings()));
  const fs::path path = fs::directory_iterator(recordings())->path();
  const Wav w = parse(read(path));
  EXPECT_TRUE(w.data == source_data_) << w.data.size();
}

TEST_F(MicRecorder, TheNullMicrophoneRecordsSilence) {
  auto h = app("null");
  ASSERT_EQ(h->call_text("plugin:mic-recorder|start_recording"), R"({"ok":null})");
  auto stopped = h->call("plugin:mic-recorder|stop_recording");
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  const Wav w = parse(read(stopped["ok"].get<std::string>()));
  EXPECT_EQ(w.rate, 48000u);
  EXPECT_EQ(w.channels, 1u);
  EXPECT_EQ(w.data.find_first_not_of('\0'), std::string::npos);
}

}  // namespace
}  // namespace zephyn
