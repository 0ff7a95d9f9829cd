// The modules a page drives on zephyn-headless as the driver sees them: a global shortcut
// pressed through the control request, a recording whose file outlives the program's end, and
// a picture decoded by the program's media helper.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/wav.h"
#include "support/headless_program.h"

namespace zephyn::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets its own HeadlessProgram and starts it itself. The settings use a local address on
// port 9, kNoWebSocket and "test.sqlite".
class PageModules : public ::testing::Test {
 protected:
  // Settings are written here so they are on disk before any test calls start_ready.
  void SetUp() override {
    program_.write_settings(kBaseSettings,
                            test_settings("http://127.0.0.1:9/api", kNoWebSocket, "test.sqlite"));
  }
  // The lines posted on channel `n`, as written.
  static std::vector<std::string> channel(HeadlessClient& c, int n) {
    // Every output line whose "channel" equals n, with its "message" re-serialised by dump().
    // nlohmann::json keeps object keys sorted, so the strings come out as id, shortcut, state
    // whatever order the program wrote.
    std::vector<std::string> out;
    for (const auto& l : c.lines()) {
      if (l.contains("channel") && l["channel"] == n) out.push_back(l["message"].dump());
    }
    return out;
  }

  HeadlessProgram program_;
};

TEST_F(PageModules, AShortcutPressedByTheDriverReachesThePage) {
  auto c = program_.start_ready();
  // The handler is given as {"__channel": 5}, so the shortcut's events are expected to come back
  // as output lines tagged channel 5.
  ASSERT_EQ(c->invoke("plugin:global-shortcut|register", {{"shortcuts", {"CmdOrCtrl+Shift+K"}},
                                                          {"handler", {{"__channel", 5}}}})["ok"],
            nullptr);
  // The driver names the keys Ctrl+Shift+K while the page registered CmdOrCtrl+Shift+K, and the
  // press still matches.
  EXPECT_EQ(c->control("press_shortcut", {{"shortcut", "Ctrl+Shift+K"}})["ok"], true);
  // Waiting for "Released", which comes after "Pressed", means both lines are already out when
  // channel() reads them.
  ASSERT_TRUE(c->wait_for([](const json& l) {
    return l.contains("channel") && l["message"].value("state", "") == "Released";
  }));
  EXPECT_EQ(channel(*c, 5), (std::vector<std::string>{
                                R"({"id":1,"shortcut":"CmdOrCtrl+Shift+K","state":"Pressed"})",
                                R"({"id":1,"shortcut":"CmdOrCtrl+Shift+K","state":"Released"})"}));
  // The raw text shows the program's own key order (shortcut, id, state), which the sorted dump
  // above hides.
  auto raw = c->wait_for_raw([](const json& l) { return l.contains("channel"); });
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find(R"("message":{"shortcut":"CmdOrCtrl+Shift+K","id":1,"state":"Pressed"})"),
            std::string::npos)
      << *raw;
  // take_shortcut makes Alt+F7 busy, so the page's register call fails with this error instead of
  // succeeding.
  EXPECT_EQ(c->control("take_shortcut", {{"shortcut", "Alt+F7"}})["ok"], nullptr);
  EXPECT_EQ(c->invoke("plugin:global-shortcut|register",
                      {{"shortcuts", {"Alt+F7"}}, {"handler", {{"__channel", 6}}}})["error"],
            "shortcut \"Alt+F7\" is taken by another program");
}

TEST_F(PageModules, ARecordingLeftRunningIsPlayableAfterTheProgramEnds) {
  std::string samples;
  // 4000 two-byte samples, 8000 bytes in all, behind a header built by wav_header from the same
  // sizes.
  for (int i = 0; i < 4000; ++i)
    samples += static_cast<char>(i * 31), samples += static_cast<char>(i);
  std::ofstream(program_.root() / "voice.wav", std::ios::binary)
      << wav_header(16000, 1, static_cast<std::uint32_t>(samples.size())) << samples;
  {
    // ZEPHYN_AUDIO_INPUT points the recorder at the WAV file instead of a device.
    auto c = program_.start_ready(
        {{"ZEPHYN_AUDIO_INPUT", "wav:" + (program_.root() / "voice.wav").string()}});
    ASSERT_EQ(c->invoke("plugin:mic-recorder|start_recording")["ok"], nullptr);
    // The program is told to exit while recording, without a stop call, so the file must be
    // finished during shutdown.
    c->control("exit", {{"code", 0}});
    EXPECT_EQ(c->wait_exit(), 0) << c->error_output();
  }
  const fs::path folder = program_.root() / "cache/com.zephyn.pc/recordings";
  ASSERT_TRUE(fs::is_directory(folder));
  // Takes the first entry in the folder, so this expects the single recording to be its only file.
  const fs::path file = fs::directory_iterator(folder)->path();
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The recording must match the input byte for byte: header and all 8000 sample bytes.
  EXPECT_EQ(bytes, wav_header(16000, 1, static_cast<std::uint32_t>(samples.size())) + samples);
}

TEST_F(PageModules, APictureIsDecodedByTheMediaHelper) {
  auto c = program_.start_ready();
  // A 1×1 red GIF.
  const std::vector<int> gif{'G', 'I', 'F', '8', '9',  'a',  1, 0, 1, 0,    0x80, 0, 0,    0xff, 0,
                             0,   0,   0,   0,   0x21, 0xf9, 4, 0, 0, 0,    0,    0, 0x2c, 0,    0,
                             0,   0,   1,   0,   1,    0,    0, 2, 2, 0x44, 1,    0, 0x3b};
  // from_bytes answers with an unsigned resource id, which the later calls use.
  auto rid = c->invoke("plugin:image|from_bytes", {{"bytes", gif}});
  ASSERT_TRUE(rid["ok"].is_number_unsigned()) << rid.dump();
  const json rgba = c->invoke("plugin:image|rgba", {{"rid", rid["ok"]}});
  // One pixel gives four RGBA bytes.
  EXPECT_EQ(HeadlessClient::bytes_of(rgba), std::string("\xff\x00\x00\xff", 4)) << rgba.dump();
  EXPECT_EQ(c->invoke("plugin:resources|close", {{"rid", rid["ok"]}})["ok"], nullptr);
  // Once closed, the same id is refused, and the error names the id as dump() writes it.
  EXPECT_EQ(c->invoke("plugin:image|size", {{"rid", rid["ok"]}})["error"],
            "resource id " + rid["ok"].dump() + " is invalid");
}

}  // namespace
}  // namespace zephyn::testing
