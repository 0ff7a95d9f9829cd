// Desktop media costs beside same-run baselines:
// - capture + Base64 of a whole 1920x1080 / 3840x2160 Xvfb screen vs `xwd -root -silent`;
// - the thumbnail of a 5-minute 1080p H.264 clip vs the ffmpeg program's one-frame scale;
// - the `audio` reply through zephyn-headless vs `is_app_state_ready` on the same program;
// - threads of the process while 50 `audio` calls arrive at once (counter "threads_added").
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "desktops/common_cmd.h"
#include "desktops/screenshot.h"
#include "desktops/video_thumbnail.h"
#include "desktops/x11_screen.h"
#include "media_fixture.h"
#include "support/headless_client.h"
#include "support/headless_env.h"
#include "support/temp_dir.h"
#include "x11_pattern.h"

namespace {

namespace fs = std::filesystem;
using zephyn::testing::run_program;

zephyn::testing::Xvfb& screen(int which) {
  static zephyn::testing::Xvfb hd("1920x1080x24");
  static zephyn::testing::Xvfb uhd("3840x2160x24");
  return which == 0 ? hd : uhd;
}

void BM_CaptureAndBase64(benchmark::State& state) {
  auto& x = screen(static_cast<int>(state.range(0)));
  setenv("DISPLAY", x.display().c_str(), 1);
  const std::string w = state.range(0) == 0 ? "1920" : "3840",
                    h = state.range(0) == 0 ? "1080" : "2160";
  for (auto _ : state) {
    auto r = zephyn::desktops::take_screenshot({"0", "0", w, h},
                                               &zephyn::desktops::open_x11_screen_source);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CaptureAndBase64)->Arg(0)->Arg(1)->ArgName("uhd")->Unit(benchmark::kMillisecond);

void BM_BaselineXwd(benchmark::State& state) {
  auto& x = screen(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    run_program({"xwd", "-root", "-silent", "-display", x.display(), "-out", "/dev/null"});
  }
}
BENCHMARK(BM_BaselineXwd)->Arg(0)->Arg(1)->ArgName("uhd")->Unit(benchmark::kMillisecond);

const fs::path& long_clip() {
  static zephyn::testing::TempDir dir;
  static fs::path clip = [] {
    fs::path p = dir.path() / "clip.mp4";
    run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc=size=1920x1080:rate=25:duration=300", "-c:v", "libx264", "-preset",
                 "ultrafast", "-pix_fmt", "yuv420p", p.string()});
    return p;
  }();
  return clip;
}

void BM_VideoThumbnail(benchmark::State& state) {
  const auto& clip = long_clip();
  for (auto _ : state) {
    auto t = zephyn::desktops::make_video_thumbnail(clip.string());
    if (!t) state.SkipWithError(t.error().c_str());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_VideoThumbnail)->Unit(benchmark::kMillisecond);

void BM_BaselineFfmpegThumbnail(benchmark::State& state) {
  const auto& clip = long_clip();
  fs::path out = clip.parent_path() / "t.jpg";
  for (auto _ : state) {
    run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-ss", "1", "-i", clip.string(),
                 "-frames:v", "1", "-vf", "scale=300:300:force_original_aspect_ratio=decrease",
                 out.string()});
  }
}
BENCHMARK(BM_BaselineFfmpegThumbnail)->Unit(benchmark::kMillisecond);

// One zephyn-headless for the reply benchmarks, sounds going nowhere.
zephyn::testing::HeadlessClient& program() {
  static zephyn::testing::TempDir dir;
  static std::unique_ptr<zephyn::testing::HeadlessClient> client = [] {
    fs::create_directories(dir.path() / "resources/configuration");
    fs::create_directories(dir.path() / "resources/audio");
    std::ofstream(dir.path() / "resources/configuration/base.yaml") << "active_config: test\n";
    std::ofstream(dir.path() / "resources/configuration/test.yaml")
        << "database:\n  sqlite_file: test.sqlite\nbackend:\n  base_url: http://127.0.0.1:9/api\n"
           "  ws_url: ws://127.0.0.1:9/ws\n";
    zephyn::testing::HeadlessClient::Options o;
    o.program = ZEPHYN_HEADLESS_PROGRAM;
    o.env = zephyn::testing::headless_env(dir.path());
    o.env["ZEPHYN_AUDIO_OUTPUT"] = "null";
    o.cwd = dir.path();
    auto c = std::make_unique<zephyn::testing::HeadlessClient>(o);
    c->wait_for_event("app-state-ready");
    return c;
  }();
  return *client;
}

bool is_playback_failure(const nlohmann::json& line) {
  return line.value("event", "") == "log://log" &&
         line["payload"].value("message", "").find("Audio playback failed") != std::string::npos;
}

// The reply alone: the playback's failure is logged after it, off the caller's path, and the
// next call waits (untimed) for that record so that each starts from a quiet program.
void BM_AudioReply(benchmark::State& state) {
  auto& c = program();
  for (auto _ : state) {
    const std::size_t from = c.line_count();
    benchmark::DoNotOptimize(c.invoke("audio", {{"filename", "missing.mp3"}}));
    state.PauseTiming();
    if (!c.wait_for(&is_playback_failure, from)) state.SkipWithError("no failure record");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AudioReply)->Unit(benchmark::kMicrosecond);

// Calls back to back: each reply also waits behind the previous playback's log record.
void BM_AudioReplyBackToBack(benchmark::State& state) {
  auto& c = program();
  for (auto _ : state) benchmark::DoNotOptimize(c.invoke("audio", {{"filename", "missing.mp3"}}));
}
BENCHMARK(BM_AudioReplyBackToBack)->Unit(benchmark::kMicrosecond);

void BM_BaselineIsAppStateReady(benchmark::State& state) {
  auto& c = program();
  for (auto _ : state) benchmark::DoNotOptimize(c.invoke("is_app_state_ready"));
}
BENCHMARK(BM_BaselineIsAppStateReady)->Unit(benchmark::kMicrosecond);

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

void BM_ThreadsDuringABurstOf50(benchmark::State& state) {
  static zephyn::testing::TempDir dir;
  fs::create_directories(dir.path() / "audio");
  run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=5", (dir.path() / "audio/tone.wav").string()});
  setenv("ZEPHYN_AUDIO_OUTPUT", "null", 1);
  zephyn::shell::Paths paths("com.zephyn.pc",
                             [&](std::string_view n) -> std::optional<std::string> {
                               if (n == "ZEPHYN_RESOURCE_DIR") return dir.path().string();
                               return std::nullopt;
                             });
  int added = 0;
  for (auto _ : state) {
    zephyn::desktops::Playbacks playbacks;
    const int idle = thread_count();
    for (int i = 0; i < 50; ++i) {
      playbacks.start([&paths](zephyn::desktops::PlaybackStop& s) {
        zephyn::desktops::play_audio_file(paths, "tone.wav", s);
      });
    }
    added = std::max(added, thread_count() - idle);
    playbacks.stop_all();
  }
  state.counters["threads_added"] = added;
}
BENCHMARK(BM_ThreadsDuringABurstOf50)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
