// `screenshot` of a whole Xvfb screen (1920x1080 and 3840x2160) through zephyn-headless
// (Release), from the request's write to the reply's last byte (counter "reply_starts_ms": to
// its first byte), beside `xwd -root -silent` on the same screen in the same run, its output
// read through a pipe as the program's reply is.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "media_fixture.h"
#include "support/headless_driver.h"

namespace {

using zephyn::bench::HeadlessDriver;
using zephyn::testing::Xvfb;
using Clock = std::chrono::steady_clock;

struct Screen {
  const char* size;
  const char* width;
  const char* height;
};
constexpr Screen kScreens[] = {{"1920x1080x24", "1920", "1080"}, {"3840x2160x24", "3840", "2160"}};

struct Setup {
  Xvfb x;
  HeadlessDriver program;
  explicit Setup(const Screen& s)
      : x(s.size),
        program({ZEPHYN_HEADLESS_PROGRAM,
                 "database:\n  sqlite_file: t.sqlite\nbackend:\n  base_url: http://127.0.0.1:9\n"
                 "  ws_url: ws://127.0.0.1:9/ws\n",
                 {"DISPLAY=" + x.display()}}) {}
};

Setup& setup(int which) {
  static std::unique_ptr<Setup> s[2];
  if (!s[which]) s[which] = std::make_unique<Setup>(kScreens[which]);
  return *s[which];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_ScreenshotThroughProgram(benchmark::State& state) {
  const Screen& screen = kScreens[state.range(0)];
  auto& s = setup(static_cast<int>(state.range(0)));
  const std::string args = std::string(R"({"x":"0","y":"0","width":")") + screen.width +
                           R"(","height":")" + screen.height + "\"}";
  s.program.call("screenshot", args);  // warm
  double starts = 0;
  int n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = s.program.call("screenshot", args);
    state.SetIterationTime(ms(reply.last_byte - start) / 1000.0);
    starts += ms(reply.first_byte - start);
    ++n;
    if (reply.line.find("\"ok\":\"") == std::string::npos)
      return state.SkipWithError(reply.line.substr(0, 200).c_str());
  }
  state.counters["reply_starts_ms"] = starts / n;
}
BENCHMARK(BM_ScreenshotThroughProgram)
    ->DenseRange(0, 1)
    ->ArgName("uhd")
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Runs xwd on the display, reading its whole output through a pipe.
void xwd(const std::string& display) {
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
  ::waitpid(pid, &status, 0);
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

}  // namespace

BENCHMARK_MAIN();
