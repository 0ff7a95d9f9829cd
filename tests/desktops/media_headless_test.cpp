// zephyn-headless with a private X server and the WAV sound output: a screenshot equal to
// what was drawn, a clip's thumbnail, a sound written out, and a clean exit while a sound plays.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/safe_open.h"
#include "base/text.h"
#include "media_fixture.h"
#include "support/headless_program.h"
#include "x11_pattern.h"

namespace zephyn::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Waits for a file the program writes, up to a deadline.
bool wait_for_file(const fs::path& p) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Which of the libraries behind capture, thumbnails and sound the program has mapped now.
std::vector<std::string> media_libraries_mapped(pid_t pid) {
  static const char* const kNames[] = {
      "libX11.so",    "libXext.so",    "libXrandr.so",     "libavformat.so",  "libavcodec.so",
      "libavutil.so", "libswscale.so", "libswresample.so", "libturbojpeg.so", "libasound.so"};
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  for (const char* name : kNames) {
    if (all.find(std::string("/") + name) != std::string::npos) out.emplace_back(name);
  }
  return out;
}

// The program's media helpers now: processes named zephyn-media whose parent is the program.
// (Read from each process's own status: a thread's list of children is in flux while the
// thread that started one ends.)
std::vector<pid_t> media_helpers(pid_t program) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line, comm;
    pid_t parent = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Name:\t", 0) == 0) comm = line.substr(6);
      if (line.rfind("PPid:\t", 0) == 0) parent = std::stoi(line.substr(6));
    }
    if (parent == program && comm == "zephyn-media") out.push_back(std::stoi(name));
  }
  return out;
}

TEST(MediaHeadless, ScreenshotThumbnailAndSoundThroughTheProgram) {
  Xvfb x("160x120x24");
  HeadlessProgram program("zephyn-desktops");
  const fs::path root = program.root();
  fs::create_directories(root / "resources/audio");
  fs::create_directories(root / "out");
  program.write_settings(kBaseSettings,
                         test_settings("http://127.0.0.1:9/api", kNoWebSocket, "test.sqlite"));
  auto ff = [](std::vector<std::string> args) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
  };
  ASSERT_EQ(ff({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.3",
                (root / "resources/audio/tone.wav").string()}),
            0);
  ASSERT_EQ(ff({"-f", "lavfi", "-i", "sine=frequency=440:duration=60",
                (root / "resources/audio/long.wav").string()}),
            0);
  ASSERT_EQ(ff({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=1", "-pix_fmt",
                "yuv420p", (root / "clip.mp4").string()}),
            0);

  // Two colours, left and right.
  ASSERT_TRUE(fill_rect(x.display(), 0, 0, 80, 120, 0x102030));
  ASSERT_TRUE(fill_rect(x.display(), 80, 0, 80, 120, 0xa0b0c0));

  auto client = program.start_ready(
      {{"DISPLAY", x.display()}, {"ZEPHYN_AUDIO_OUTPUT", "wav:" + (root / "out").string()}});
  HeadlessClient& c = *client;
  // Start-up uses none of them: each is opened by the first command that needs it.
  using Names = std::vector<std::string>;
  EXPECT_EQ(media_libraries_mapped(c.pid()), Names{});

  const std::string shot =
      c.invoke_raw("screenshot", {{"x", "70"}, {"y", "0"}, {"width", "20"}, {"height", "2"}});
  std::string want;
  for (int row = 0; row < 2; ++row) {
    for (int col = 70; col < 90; ++col)
      want += col < 80 ? std::string("\x10\x20\x30\xff", 4) : std::string("\xa0\xb0\xc0\xff", 4);
  }
  EXPECT_EQ(shot, "{\"id\":1,\"ok\":\"" + text::base64_encode(want, false) + "\"}");
  EXPECT_EQ(media_libraries_mapped(c.pid()), (Names{"libX11.so", "libXext.so", "libXrandr.so"}));
  EXPECT_EQ(
      c.invoke("screenshot", {{"x", 1}, {"y", "0"}, {"width", "1"}, {"height", "1"}})["error"],
      "invalid args `x` for command `screenshot`: invalid type: integer `1`, expected a string");

  std::string raw = c.invoke_raw(
      "get_video_thumbnail", {{"videoPath", (root / "clip.mp4").string()}, {"targetTime", 1.5}});
  EXPECT_NE(raw.find(",\"ok\":{\"thumbnail_base64\":\"/9j/"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\",\"width\":300,\"height\":169}}"), std::string::npos) << raw;
  // Decoding happens in the media helper: the program itself never maps FFmpeg or libturbojpeg.
  const Names decoding{"libX11.so", "libXext.so", "libXrandr.so"};
  EXPECT_EQ(media_libraries_mapped(c.pid()), decoding);

  auto played = c.invoke("audio", {{"filename", "tone.wav"}});
  EXPECT_TRUE(played.contains("ok") && played["ok"].is_null()) << played.dump();
  EXPECT_TRUE(wait_for_file(root / "out/1.wav"));
  // Only the system's output needs the sound library; the sound was decoded by the helper.
  EXPECT_EQ(media_libraries_mapped(c.pid()), decoding);
  auto started = c.invoke("audio", {{"filename", "long.wav"}});
  EXPECT_TRUE(started.contains("ok") && started["ok"].is_null()) << started.dump();
  EXPECT_TRUE(wait_for_file(root / "out/2.wav.part"));
  // End of input while the long sound plays: the program stops it and exits normally.
  EXPECT_EQ(c.finish(), 0) << c.error_output();
  EXPECT_TRUE(fs::exists(root / "out/2.wav.part"));
  EXPECT_FALSE(fs::exists(root / "out/2.wav"));
}

// Four sounds play at once; a fifth call still answers null, plays nothing, and leaves one
// error record, which the page receives as it stands.
TEST(MediaHeadless, AFifthSoundAtOnceIsRefusedWithOneRecord) {
  HeadlessProgram program("zephyn-desktops-cap");
  const fs::path root = program.root();
  fs::create_directories(root / "resources/audio");
  program.write_settings(kBaseSettings,
                         test_settings("http://127.0.0.1:9/api", kNoWebSocket, "test.sqlite"));
  ASSERT_EQ(
      run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                   "sine=frequency=440:duration=60", (root / "resources/audio/long.wav").string()}),
      0);
  auto client = program.start_ready({{"ZEPHYN_AUDIO_OUTPUT", "null"}});
  HeadlessClient& c = *client;
  for (int i = 0; i < 5; ++i) {
    auto reply = c.invoke("audio", {{"filename", "long.wav"}});
    EXPECT_TRUE(reply.contains("ok") && reply["ok"].is_null()) << i << ": " << reply.dump();
  }
  const auto is_playback_record = [](const std::string& raw) {
    return raw.starts_with(R"({"event":"log://log")") &&
           raw.find("Audio playback") != std::string::npos;
  };
  ASSERT_TRUE(c.wait_for([&](const json& l) { return is_playback_record(l.dump()); }));
  EXPECT_EQ(c.finish(), 0) << c.error_output();
  std::vector<std::string> records;
  for (const auto& raw : c.raw_lines()) {
    if (is_playback_record(raw)) records.push_back(raw);
  }
  ASSERT_EQ(records.size(), 1u);
  // The line without the record's date and time ("[2026-01-02][03:04:05]"), which are the clock's.
  const std::string head = R"({"event":"log://log","payload":{"level":5,"message":")";
  const std::size_t stamp = std::string_view("[2026-01-02][03:04:05]").size();
  ASSERT_TRUE(records[0].starts_with(head)) << records[0];
  EXPECT_EQ(records[0].substr(0, head.size()) + records[0].substr(head.size() + stamp),
            head + R"([\u001b[31mERROR\u001b[0m][zephyn_app_lib::desktops::common_cmd] Audio )"
                   R"(playback failed: 同时播放的音频已达上限: 4"},"target":"*"})");
}

// A library that cannot be loaded fails the step that needs it, with that step's text naming
// the library; the program goes on answering and exits normally.
TEST(MediaHeadless, AnUnusableLibraryFailsItsStepNamingTheLibrary) {
  HeadlessProgram program("zephyn-desktops");
  const fs::path root = program.root();
  program.write_settings(kBaseSettings,
                         test_settings("http://127.0.0.1:9/api", kNoWebSocket, "test.sqlite"));
  // Found before the system's own, and not loadable.
  const fs::path broken = root / "broken";
  for (const char* name : {"libswscale.so.6", "libXrandr.so.2", "libasound.so.2"}) {
    program.write(fs::path("broken") / name, "");
  }
  program.write("clip.mp4", "not looked at");
  program.write("resources/audio/tone.wav", "not looked at");
  auto unusable = [&](const std::string& soname) {
    return "cannot load " + soname + ": " + (broken / soname).string() + ": file too short";
  };

  // No X server is needed: the library is looked for before the display is.
  auto client = program.start_ready({{"LD_LIBRARY_PATH", broken.string()}, {"DISPLAY", ":0"}});
  HeadlessClient& c = *client;
  EXPECT_EQ(c.invoke("screenshot", {{"x", "0"}, {"y", "0"}, {"width", "1"}, {"height", "1"}}),
            json({{"id", 1}, {"error", "获取屏幕信息失败: " + unusable("libXrandr.so.2")}}));
  // FFmpeg is the media helper's: a helper that cannot load it ends at once, and the call
  // says how.
  EXPECT_EQ(c.invoke("get_video_thumbnail", {{"videoPath", (root / "clip.mp4").string()}}),
            json({{"id", 2},
                  {"error",
                   "获取缩略图失败，可能是视频格式不支持: media helper exited with status 127"}}));

  const std::size_t from = c.line_count();
  EXPECT_EQ(c.invoke("audio", {{"filename", "tone.wav"}}), json({{"id", 3}, {"ok", nullptr}}));
  const std::string failed =
      "Audio playback failed: 创建音频输出流失败: " + unusable("libasound.so.2");
  auto logged = c.wait_for(
      [&](const json& l) {
        if (!l.contains("event") || l["event"] != "log://log") return false;
        const std::string message = l["payload"]["message"];
        return message.ends_with(failed);
      },
      from);
  ASSERT_TRUE(logged.has_value()) << c.error_output();
  EXPECT_EQ((*logged)["payload"]["level"], 5);
  EXPECT_EQ(c.finish(), 0) << c.error_output();
}

// The main loop waits for the screen only: while a whole screen is converted and encoded, a
// synchronous command sent after it is answered first, and the screenshot's reply then holds
// every pixel. An area larger than a capture may take is refused before the screen is read.
TEST(MediaHeadless, TheMainLoopAnswersWhileAScreenshotIsEncoded) {
  Xvfb x("1920x1080x24");
  HeadlessProgram program("zephyn-desktops-shot");
  program.write_settings(kBaseSettings,
                         test_settings("http://127.0.0.1:9/api", kNoWebSocket, "test.sqlite"));
  ASSERT_TRUE(fill_rect(x.display(), 0, 0, 1920, 1080, 0x405060));
  auto client = program.start_ready({{"DISPLAY", x.display()}});
  HeadlessClient& c = *client;

  const std::size_t from = c.line_count();
  c.send(json{{"id", 501},
              {"cmd", "screenshot"},
              {"args", {{"x", "0"}, {"y", "0"}, {"width", "1920"}, {"height", "1080"}}},
              {"window", "login"},
              {"origin", "local"}});
  c.send(json{{"id", 502},
              {"cmd", "is_app_state_ready"},
              {"args", json::object()},
              {"window", "login"},
              {"origin", "local"}});
  auto first = c.wait_for(
      [](const json& l) { return l.contains("id") && (l["id"] == 501 || l["id"] == 502); }, from);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["id"], 502);
  auto shot = c.wait_for([](const json& l) { return l.contains("id") && l["id"] == 501; }, from);
  ASSERT_TRUE(shot);
  ASSERT_TRUE(shot->contains("ok")) << shot->dump().substr(0, 200);
  const std::string& pixels = (*shot)["ok"].get_ref<const std::string&>();
  EXPECT_EQ(pixels.size(), (std::size_t{1920} * 1080 * 4 * 4 + 2) / 3);
  const std::string three(std::string("\x40\x50\x60\xff", 4) + std::string("\x40\x50\x60\xff", 4) +
                          std::string("\x40\x50\x60\xff", 4));
  EXPECT_EQ(pixels.substr(0, 16), text::base64_encode(three, false));
  EXPECT_EQ(pixels.substr(pixels.size() - 16), pixels.substr(0, 16));

  ASSERT_TRUE(set_only_monitor(x.display(), 0, 0, 20000, 20000));
  EXPECT_EQ(
      c.invoke("screenshot",
               {{"x", "0"}, {"y", "0"}, {"width", "20000"}, {"height", "20000"}})["error"],
      "截图失败: the area of 20000x20000 pixels is larger than one capture may take (16384x16384 "
      "pixels)");
  EXPECT_EQ(c.finish(), 0) << c.error_output();
}

// Asked to start it right after ready, the program has a warm helper before any media command
// and maps none of the decoding libraries itself; a crash of that helper leaves the next
// thumbnail to a new one, answered as ever; the helper ends with the program.
TEST(MediaHeadless, AHelperStartedAheadServesTheFirstCallAndEndsWithTheProgram) {
  HeadlessProgram program("zephyn-desktops-prestart");
  const fs::path root = program.root();
  program.write_settings(kBaseSettings,
                         test_settings("http://127.0.0.1:9/api", kNoWebSocket, "test.sqlite"));
  ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc=size=640x360:rate=25:duration=1", "-pix_fmt", "yuv420p",
                         (root / "clip.mp4").string()}),
            0);
  auto client = program.start_ready({{"ZEPHYN_MEDIA_PRESTART_MS", "0"}});
  HeadlessClient& c = *client;
  const std::string head = R"({"event":"log://log","payload":{"level":3,"message":")";
  auto record = c.wait_for_raw([](const json& l) {
    return l.value("event", "") == "log://log" &&
           l["payload"].value("message", "").find("Media helper") != std::string::npos;
  });
  ASSERT_TRUE(record);
  // The line without the record's date and time, which are the clock's.
  const std::size_t stamp = std::string_view("[2026-01-02][03:04:05]").size();
  ASSERT_TRUE(record->starts_with(head)) << *record;
  EXPECT_EQ(record->substr(0, head.size()) + record->substr(head.size() + stamp),
            head + R"([\u001b[32mINFO\u001b[0m][zephyn_app_lib] Media helper started ahead of )"
                   R"(its first use"},"target":"*"})");
  const auto helpers = media_helpers(c.pid());
  ASSERT_EQ(helpers.size(), 1u);
  EXPECT_EQ(media_libraries_mapped(c.pid()), std::vector<std::string>{});

  ASSERT_EQ(::kill(helpers[0], SIGABRT), 0);
  FileDescriptor crashed(static_cast<int>(::syscall(SYS_pidfd_open, helpers[0], 0)));
  ASSERT_TRUE(crashed.valid());
  pollfd gone{crashed.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&gone, 1, 60'000), 1);
  std::string raw = c.invoke_raw(
      "get_video_thumbnail", {{"videoPath", (root / "clip.mp4").string()}, {"targetTime", 1.5}});
  EXPECT_NE(raw.find(",\"ok\":{\"thumbnail_base64\":\"/9j/"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\",\"width\":300,\"height\":169}}"), std::string::npos) << raw;
  const auto replaced = media_helpers(c.pid());
  ASSERT_EQ(replaced.size(), 1u);  // the crashed one reaped, not left a zombie
  EXPECT_NE(replaced[0], helpers[0]);

  FileDescriptor last(static_cast<int>(::syscall(SYS_pidfd_open, replaced[0], 0)));
  ASSERT_TRUE(last.valid());
  EXPECT_EQ(c.finish(), 0) << c.error_output();
  pollfd ended{last.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 60'000), 1);
}

}  // namespace
}  // namespace zephyn::testing
