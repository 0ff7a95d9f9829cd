// Desktop media costs beside same-run baselines:
// - capture + Base64 of a whole 1920x1080 / 3840x2160 Xvfb screen vs `xwd -root -silent`;
// - the thumbnail of a 5-minute 1080p H.264 clip through the media helper, warm, with a helper
//   started for the call and with one started ahead of it, vs the ffmpeg program's one-frame
//   scale; the same through zephyn-headless: warm, and the first call of a program just ready;
// - the program's peak memory while 8 hostile thumbnails are made at once (counter
//   "peak_rss_growth_mb", beside the peak before them);
// - the `audio` reply through zephyn-headless vs `is_app_state_ready` on the same program,
//   call by call in turn;
// - threads of the process while 50 `audio` calls arrive at once (counter "threads_added").
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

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
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CaptureAndBase64)->Arg(0)->Arg(1)->ArgName("uhd")->Unit(benchmark::kMillisecond);

// A 64x64 area of the 1920x1080 screen: what is left is mostly the requests to the server.
void BM_SmallCaptureAndBase64(benchmark::State& state) {
  setenv("DISPLAY", screen(0).display().c_str(), 1);
  for (auto _ : state) {
    auto r = zephyn::desktops::take_screenshot({"0", "0", "64", "64"},
                                               &zephyn::desktops::open_x11_screen_source);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SmallCaptureAndBase64)->Unit(benchmark::kMicrosecond);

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

// What a helper process has used so far: processor time and minor page faults, from
// /proc/PID/stat. Unlike the wall time they barely move with the machine's load.
struct HelperUse {
  double cpu_ms = 0, faults = 0;
  static HelperUse of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    HelperUse u;
    const auto close = text.rfind(')');
    if (close == std::string::npos) return u;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    // Counted from the state (field 3): minflt is field 10, utime 14, stime 15.
    if (f.size() < 13) return u;
    u.faults = std::stod(f[7]);
    u.cpu_ms = (std::stod(f[11]) + std::stod(f[12])) * 1000.0 / ::sysconf(_SC_CLK_TCK);
    return u;
  }
};

// Adds the helper's use during one call to the totals.
template <class F>
void count_helper_use(zephyn::media_ipc::MediaHelper& helper, HelperUse& total, F&& call) {
  const pid_t pid = helper.pid();
  const HelperUse before = pid ? HelperUse::of(pid) : HelperUse{};
  call();
  if (const pid_t after = helper.pid(); after != 0 && (pid == 0 || pid == after)) {
    const HelperUse now = HelperUse::of(after);
    total.cpu_ms += now.cpu_ms - before.cpu_ms;
    total.faults += now.faults - before.faults;
  }
}

void report_helper_use(benchmark::State& state, const HelperUse& total) {
  state.counters["helper_cpu_ms"] =
      benchmark::Counter(total.cpu_ms, benchmark::Counter::kAvgIterations);
  state.counters["helper_faults"] =
      benchmark::Counter(total.faults, benchmark::Counter::kAvgIterations);
}

void BM_VideoThumbnail(benchmark::State& state) {
  const auto& clip = long_clip();
  zephyn::media_ipc::MediaHelper helper;
  HelperUse use;
  benchmark::DoNotOptimize(
      zephyn::desktops::make_video_thumbnail(clip.string(), helper));  // the helper is running
  for (auto _ : state) {
    count_helper_use(helper, use, [&] {
      auto t = zephyn::desktops::make_video_thumbnail(clip.string(), helper);
      if (!t) state.SkipWithError(t.error().text().c_str());
      benchmark::DoNotOptimize(t);
    });
  }
  report_helper_use(state, use);
}
BENCHMARK(BM_VideoThumbnail)->Unit(benchmark::kMillisecond);

// Each call the first of a helper of its own, ended after it. Arg 0: the helper is started for
// the call; arg 1: it was started and warmed up ahead of the call (untimed), as the program does
// once it is ready.
void BM_VideoThumbnailFirstCall(benchmark::State& state) {
  const auto& clip = long_clip();
  const bool ahead = state.range(0) == 1;
  HelperUse use;
  for (auto _ : state) {
    auto helper = std::make_unique<zephyn::media_ipc::MediaHelper>();
    if (ahead) {
      state.PauseTiming();
      if (auto warm = helper->prestart(); !warm) state.SkipWithError(warm.error().cause.c_str());
      state.ResumeTiming();
    }
    count_helper_use(*helper, use, [&] {
      auto t = zephyn::desktops::make_video_thumbnail(clip.string(), *helper);
      if (!t) state.SkipWithError(t.error().text().c_str());
      benchmark::DoNotOptimize(t);
    });
    state.PauseTiming();
    helper.reset();
    state.ResumeTiming();
  }
  report_helper_use(state, use);
}
BENCHMARK(BM_VideoThumbnailFirstCall)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("prestarted")
    ->Unit(benchmark::kMillisecond);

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

long peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Eight thumbnails at once of files made to cost memory: pictures claiming 16000 x 16000 and
// real 4000 x 4000 ones. They are decoded in the helper; the figure is how much the program's
// own peak grows over its peak before them (reset first).
void BM_PeakMemoryDuringEightHostileThumbnails(benchmark::State& state) {
  static zephyn::testing::TempDir dir;
  std::vector<fs::path> files;
  for (int i = 0; i < 8; ++i) {
    fs::path p = dir.path() / ("hostile" + std::to_string(i) + ".avi");
    const std::string size = i % 2 ? "4000x4000" : "64x64";
    run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc=size=" + size + ":rate=5:duration=0.4", "-c:v", "mjpeg", "-pix_fmt",
                 "yuvj420p", p.string()});
    if (i % 2 == 0) zephyn::testing::claim_mjpeg_avi_size(p, 16000, 16000);
    files.push_back(p);
  }
  zephyn::media_ipc::MediaHelper helper;
  benchmark::DoNotOptimize(
      zephyn::desktops::make_video_thumbnail(files[1].string(), helper));  // the helper is running
  double growth_mb = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = peak_rss_kb();
    std::vector<std::thread> threads;
    for (const auto& f : files) {
      threads.emplace_back([&f, &helper] {
        benchmark::DoNotOptimize(zephyn::desktops::make_video_thumbnail(f.string(), helper));
      });
    }
    for (auto& t : threads) t.join();
    growth_mb = std::max(growth_mb, (peak_rss_kb() - before) / 1024.0);
    state.counters["peak_before_mb"] = before / 1024.0;
  }
  state.counters["peak_rss_growth_mb"] = growth_mb;
}
BENCHMARK(BM_PeakMemoryDuringEightHostileThumbnails)->Iterations(3)->Unit(benchmark::kMillisecond);

// A zephyn-headless in `dir`, sounds going nowhere, waited for until ready.
std::unique_ptr<zephyn::testing::HeadlessClient> start_program(
    const fs::path& dir, const std::map<std::string, std::string>& env = {}) {
  fs::create_directories(dir / "resources/configuration");
  fs::create_directories(dir / "resources/audio");
  std::ofstream(dir / "resources/configuration/base.yaml") << "active_config: test\n";
  std::ofstream(dir / "resources/configuration/test.yaml")
      << "database:\n  sqlite_file: test.sqlite\nbackend:\n  base_url: http://127.0.0.1:9/api\n"
         "  ws_url: ws://127.0.0.1:9/ws\n";
  zephyn::testing::HeadlessClient::Options o;
  // ZEPHYN_BENCH_PROGRAM measures another build of the program (an earlier one, say), with the
  // media helper beside it.
  const char* other = std::getenv("ZEPHYN_BENCH_PROGRAM");
  o.program = other && *other ? other : ZEPHYN_HEADLESS_PROGRAM;
  o.env = zephyn::testing::headless_env(dir);
  o.env["ZEPHYN_AUDIO_OUTPUT"] = "null";
  for (const auto& [k, v] : env) o.env[k] = v;
  o.cwd = dir;
  auto c = std::make_unique<zephyn::testing::HeadlessClient>(o);
  c->wait_for_event("app-state-ready");
  return c;
}

// One zephyn-headless for the reply benchmarks.
zephyn::testing::HeadlessClient& program() {
  static zephyn::testing::TempDir dir;
  static std::unique_ptr<zephyn::testing::HeadlessClient> client = start_program(dir.path());
  return *client;
}

bool is_playback_failure(const nlohmann::json& line) {
  return line.value("event", "") == "log://log" &&
         line["payload"].value("message", "").find("Audio playback failed") != std::string::npos;
}

double call_us(zephyn::testing::HeadlessClient& c, const std::string& cmd,
               const nlohmann::json& args, benchmark::State& state) {
  const auto t0 = std::chrono::steady_clock::now();
  auto reply = c.invoke(cmd, args);
  const auto t1 = std::chrono::steady_clock::now();
  if (!reply.contains("ok")) state.SkipWithError(("no reply to " + cmd).c_str());
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The thumbnail as a user meets it, through zephyn-headless, timed from the command to its
// reply. Arg 0: warm (a program that has made one before); arg 1: the first call of a
// program started for the iteration and ready, its helper started ahead as it does by itself
// (the iteration waits, untimed, for the record saying so); arg 2: the same with nothing
// started ahead (ZEPHYN_MEDIA_PRESTART_MS=off), the call right after ready.
void BM_VideoThumbnailThroughTheProgram(benchmark::State& state) {
  const auto& clip = long_clip();
  const nlohmann::json args = {{"videoPath", clip.string()}, {"targetTime", 1.5}};
  static zephyn::testing::TempDir dir;
  auto call = [&](zephyn::testing::HeadlessClient& c) {
    const auto t0 = std::chrono::steady_clock::now();
    auto reply = c.invoke("get_video_thumbnail", args);
    const auto t1 = std::chrono::steady_clock::now();
    if (!reply.contains("ok")) state.SkipWithError(reply.dump().c_str());
    return std::chrono::duration<double>(t1 - t0).count();
  };
  if (state.range(0) == 0) call(program());
  int round = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      state.SetIterationTime(call(program()));
      continue;
    }
    const bool ahead = state.range(0) == 1;
    auto c = start_program(dir.path() / std::to_string(round++),
                           {{"ZEPHYN_MEDIA_PRESTART_MS", ahead ? "3000" : "off"}});
    if (ahead && !c->wait_for([](const nlohmann::json& l) {
          return l.value("event", "") == "log://log" &&
                 l["payload"].value("message", "").find("Media helper started ahead") !=
                     std::string::npos;
        })) {
      state.SkipWithError("no prestart record");
    }
    state.SetIterationTime(call(*c));
    c->finish();
  }
}
BENCHMARK(BM_VideoThumbnailThroughTheProgram)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("first")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The `audio` reply against `is_app_state_ready`'s, both through the same client and the same
// steps, one call of each in turn (which one goes first alternates), so that both meet the
// same machine and the same program: run one after the other, each is measured in a different
// state (a tight loop against calls that each follow the wake of a playback and its record),
// and on a shared machine at a different load. The sound is a missing file, so the playback
// logs its failure after the reply. Arg 0: each round waits (untimed) for that record, so
// that every call starts from a quiet program; arg 1: no wait, the records landing among the
// calls of both commands. The iteration's time is the audio call's; the counters are the
// medians of both and their ratio.
void BM_AudioReplyAgainstIsAppStateReady(benchmark::State& state) {
  auto& c = program();
  const bool quiet = state.range(0) == 0;
  const nlohmann::json sound = {{"filename", "missing.mp3"}}, none = nlohmann::json::object();
  std::vector<double> audio, baseline;
  bool audio_first = false;
  for (auto _ : state) {
    audio_first = !audio_first;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) != audio_first) {
        baseline.push_back(call_us(c, "is_app_state_ready", none, state));
        continue;
      }
      const std::size_t from = c.line_count();
      audio.push_back(call_us(c, "audio", sound, state));
      if (quiet && !c.wait_for(&is_playback_failure, from)) state.SkipWithError("no record");
    }
    state.SetIterationTime(audio.back() / 1e6);
  }
  state.counters["audio_median_us"] = median(audio);
  state.counters["baseline_median_us"] = median(baseline);
  state.counters["ratio"] = median(audio) / std::max(median(baseline), 1e-9);
}
BENCHMARK(BM_AudioReplyAgainstIsAppStateReady)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("back_to_back")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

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
  zephyn::media_ipc::MediaHelper helper;
  int added = 0;
  for (auto _ : state) {
    zephyn::desktops::Playbacks playbacks;
    const int idle = thread_count();
    for (int i = 0; i < 50; ++i) {
      playbacks.start([&paths, &helper](zephyn::desktops::PlaybackStop& s) {
        zephyn::desktops::play_audio_file(paths, "tone.wav", s, helper);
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
