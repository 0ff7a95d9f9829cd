// `screenshot` through zephyn-headless (Release), each figure beside a baseline from the same
// run:
// - a whole Xvfb screen (1920x1080 and 3840x2160), from the request's write to the reply's last
//   byte (counters "reply_starts_ms": to its first byte; "faults_per_call": the program's minor
//   page faults), beside `xwd -root -silent` on the same screen, its output read through a pipe
//   as the program's reply is;
// - the same, one call of each in turn (this build, xwd, and the build ZEPHYN_BENCH_PROGRAM
//   names when set), so that all meet the same machine at the same load: medians, their ratios
//   to xwd and the processor time of each call (with the X server's) as counters;
// - the main loop while a 6000x6000 screen is captured: a no-op command and a log record sent
//   one pair after another until the capture's reply arrives, each timed until the record
//   reaches standard error (the log's console; answers on standard output wait behind the long
//   reply line, as they must); beside the same pairs at rest.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "media_fixture.h"
#include "support/headless_driver.h"

namespace {

using zephyn::bench::HeadlessDriver;
using zephyn::bench::median;
using zephyn::bench::ms;
using zephyn::testing::Xvfb;
using Clock = std::chrono::steady_clock;

struct Screen {
  const char* size;
  const char* width;
  const char* height;
};
constexpr Screen kScreens[] = {{"1920x1080x24", "1920", "1080"},
                               {"3840x2160x24", "3840", "2160"},
                               {"6000x6000x24", "6000", "6000"}};
constexpr int kLarge = 2;

const std::string kSettings =
    "database:\n  sqlite_file: t.sqlite\nbackend:\n  base_url: http://127.0.0.1:9\n"
    "  ws_url: ws://127.0.0.1:9/ws\n";

// The program builds a benchmark runs: the one ZEPHYN_BENCH_PROGRAM names in place of this
// build when set (as every program benchmark does), this build whatever it names, and the
// named one only.
enum class Build { AsAsked, This, Named };

const char* named_program() {
  const char* other = std::getenv("ZEPHYN_BENCH_PROGRAM");
  return other && *other ? other : nullptr;
}

// One Xvfb per screen and one program of each build on it, made at first use.
struct Setup {
  Xvfb x;
  std::unique_ptr<HeadlessDriver> programs[3];
  explicit Setup(const Screen& s) : x(s.size) {}
  HeadlessDriver& program(Build build) {
    auto& p = programs[static_cast<int>(build)];
    if (!p) {
      HeadlessDriver::Options o{build == Build::Named ? named_program() : ZEPHYN_HEADLESS_PROGRAM,
                                kSettings,
                                {"DISPLAY=" + x.display()}};
      o.ignore_bench_program = build == Build::This;
      p = std::make_unique<HeadlessDriver>(std::move(o));
    }
    return *p;
  }
};

Setup& setup(int which) {
  static std::unique_ptr<Setup> s[3];
  if (!s[which]) s[which] = std::make_unique<Setup>(kScreens[which]);
  return *s[which];
}

std::string whole_screen_args(const Screen& screen) {
  return std::string(R"({"x":"0","y":"0","width":")") + screen.width + R"(","height":")" +
         screen.height + "\"}";
}

// What a process has used so far, from /proc/PID/stat: minor page faults (where fresh memory
// costs a fault per page, they are much of a large capture's time) and processor time in ms,
// its threads' included (in clock ticks: meaningful over many calls). Unlike the wall time,
// both barely move with the machine's load.
struct Use {
  double faults = 0, cpu_ms = 0;
  static Use of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    // Counted from the state (field 3): minflt is field 10, utime 14, stime 15.
    if (f.size() < 13) return {};
    return {std::stod(f[7]), (std::stod(f[11]) + std::stod(f[12])) * 1000.0 /
                                 static_cast<double>(::sysconf(_SC_CLK_TCK))};
  }
  Use operator-(const Use& o) const { return {faults - o.faults, cpu_ms - o.cpu_ms}; }
  Use& operator+=(const Use& o) {
    faults += o.faults;
    cpu_ms += o.cpu_ms;
    return *this;
  }
};

// One screenshot call: the reply's last and first byte after the request's write, in ms; an
// error text when the reply is no capture.
struct Timed {
  double last_ms = 0, first_ms = 0;
  std::string error;
};

Timed screenshot(HeadlessDriver& program, const std::string& args) {
  const auto start = Clock::now();
  auto reply = program.call("screenshot", args);
  Timed t{ms(reply.last_byte - start), ms(reply.first_byte - start), {}};
  if (reply.line.find("\"ok\":\"") == std::string::npos) t.error = reply.line.substr(0, 200);
  return t;
}

void BM_ScreenshotThroughProgram(benchmark::State& state) {
  const Screen& screen = kScreens[state.range(0)];
  auto& program = setup(static_cast<int>(state.range(0))).program(Build::AsAsked);
  const std::string args = whole_screen_args(screen);
  screenshot(program, args);  // warm
  double starts = 0;
  int n = 0;
  const Use before = Use::of(program.pid());
  for (auto _ : state) {
    const Timed t = screenshot(program, args);
    state.SetIterationTime(t.last_ms / 1000.0);
    starts += t.first_ms;
    ++n;
    if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
  }
  state.counters["reply_starts_ms"] = starts / n;
  const Use used = Use::of(program.pid()) - before;
  state.counters["faults_per_call"] = used.faults / n;
  state.counters["cpu_ms_per_call"] = used.cpu_ms / n;
}
BENCHMARK(BM_ScreenshotThroughProgram)
    ->DenseRange(0, 1)
    ->ArgName("uhd")
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Runs xwd on the display, reading its whole output through a pipe; returns the processor
// time xwd used, in ms.
double xwd(const std::string& display) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> argv_text{"/usr/bin/xwd", "-root", "-silent", "-display", display};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start xwd");
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::vector<char> buf(1 << 20);
  while (::read(out[0], buf.data(), buf.size()) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  rusage use{};
  ::wait4(pid, &status, 0, &use);
  auto ms_of = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms_of(use.ru_utime) + ms_of(use.ru_stime);
}

void BM_XwdBaseline(benchmark::State& state) {
  auto& s = setup(static_cast<int>(state.range(0)));
  xwd(s.x.display());  // warm
  for (auto _ : state) xwd(s.x.display());
}
BENCHMARK(BM_XwdBaseline)
    ->DenseRange(0, 1)
    ->ArgName("uhd")
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// This build, xwd and the named build (when there is one), one call of each per iteration,
// the first of them moving round from one iteration to the next. The iteration's time is this
// build's call; the counters are the medians (ms), their ratios to xwd's, and the processor
// time per call (ms) of the program or xwd together with the X server's meanwhile.
void BM_ScreenshotTurnByTurn(benchmark::State& state) {
  const Screen& screen = kScreens[state.range(0)];
  auto& s = setup(static_cast<int>(state.range(0)));
  const std::string args = whole_screen_args(screen);
  const bool named = named_program() != nullptr;
  HeadlessDriver* programs[] = {&s.program(Build::This),
                                named ? &s.program(Build::Named) : nullptr};
  for (HeadlessDriver* p : programs) {
    if (p) screenshot(*p, args);  // warm
  }
  xwd(s.x.display());
  std::vector<double> took[3];  // this build, the named one, xwd
  double cpu_ms[3] = {};
  int first = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 3; ++turn) {
      const int which = (first + turn) % 3;
      if (which == 1 && !programs[1]) continue;
      const Use server = Use::of(s.x.pid());
      if (which == 2) {
        const auto start = Clock::now();
        cpu_ms[2] += xwd(s.x.display());
        took[2].push_back(ms(Clock::now() - start));
      } else {
        const Use program = Use::of(programs[which]->pid());
        const Timed t = screenshot(*programs[which], args);
        if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
        took[which].push_back(t.last_ms);
        cpu_ms[which] += (Use::of(programs[which]->pid()) - program).cpu_ms;
      }
      cpu_ms[which] += (Use::of(s.x.pid()) - server).cpu_ms;
    }
    first = (first + 1) % 3;
    state.SetIterationTime(took[0].back() / 1000.0);
  }
  const double n = static_cast<double>(state.iterations());
  const double xwd_ms = median(took[2]);
  state.counters["this_ms"] = median(took[0]);
  state.counters["xwd_ms"] = xwd_ms;
  state.counters["this_x_xwd"] = median(took[0]) / std::max(xwd_ms, 1e-9);
  state.counters["this_cpu_ms"] = cpu_ms[0] / n;
  state.counters["xwd_cpu_ms"] = cpu_ms[2] / n;
  if (named) {
    state.counters["named_ms"] = median(took[1]);
    state.counters["named_x_xwd"] = median(took[1]) / std::max(xwd_ms, 1e-9);
    state.counters["named_cpu_ms"] = cpu_ms[1] / n;
  }
}
BENCHMARK(BM_ScreenshotTurnByTurn)
    ->DenseRange(0, 1)
    ->ArgName("uhd")
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// range(0): 0 at rest (the baseline), 1 while a whole 6000x6000 screen is captured, converted,
// encoded and sent. The iteration's time is the median pair's; counters: median and largest
// over all pairs, and how many pairs one capture saw.
void BM_NoOpDuringALargeCapture(benchmark::State& state) {
  const bool busy = state.range(0) == 1;
  HeadlessDriver& program = setup(kLarge).program(Build::AsAsked);
  const std::string args = whole_screen_args(kScreens[kLarge]);
  if (busy) screenshot(program, args);  // warm
  constexpr std::size_t kRestingPairs = 20;
  std::vector<double> all;
  int n = 0, pairs = 0;
  for (auto _ : state) {
    auto replies = program.count_replies();
    std::uint64_t shot = 0;
    if (busy) {
      const std::string line = program.request("screenshot", args, "login", shot);
      program.expect(shot);
      program.write(line);
    }
    std::vector<double> took;
    // While busy: until the capture's reply is in (every other reply counted is a no-op's).
    for (std::uint64_t sent = 0; busy ? replies->value() <= sent : took.size() < kRestingPairs;) {
      const auto pair = program.send_noop_and_log("no-op " + std::to_string(n++));
      if (!program.wait_count(*pair.logged, 1))
        return state.SkipWithError("the log record never came");
      took.push_back(ms(Clock::now() - pair.sent));
      program.wait_reply(pair.noop);
      sent += 2;  // the no-op's reply and the log command's
      while (replies->value() < sent) program.wait_count(*replies, sent);
    }
    if (busy) {
      auto reply = program.wait_reply(shot);
      if (reply.line.find("\"ok\":\"") == std::string::npos)
        return state.SkipWithError(reply.line.substr(0, 200).c_str());
    }
    pairs += static_cast<int>(took.size());
    state.SetIterationTime(median(took) / 1000.0);
    all.insert(all.end(), took.begin(), took.end());
  }
  state.counters["median_ms"] = median(all);
  state.counters["max_ms"] = *std::max_element(all.begin(), all.end());
  state.counters["pairs_per_capture"] = static_cast<double>(pairs) / state.iterations();
}
BENCHMARK(BM_NoOpDuringALargeCapture)
    ->ArgName("busy")
    ->DenseRange(0, 1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
