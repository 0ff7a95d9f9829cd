// zephyn-media as the program runs it, with its test jobs: a crash, a runaway decode, a step
// that never ends and an allocation past the limit each fail their own call with the cause,
// and the next call gets a new helper; the sandbox keeps descriptors, files and programs out
// of reach; at most four decodes run at once; an idle helper ends by itself; a helper started
// ahead of use is warm, stoppable at any point, and replaced when it crashes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "media_ipc/helper_prestart.h"
#include "media_ipc/media_helper_client.h"
#include "media_ipc/socket_io.h"
#include "media_ipc/warm_up_clip.h"
#include "support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEPHYN_SHADOW_MEMORY 1
#endif

namespace zephyn::media_ipc {
namespace {

using namespace std::chrono_literals;

class MediaHelperProcess : public ::testing::Test {
 protected:
  MediaHelperProcess() {
    std::ofstream(dir_ / "input") << "/etc/passwd";
    input_ = FileDescriptor(::open((dir_ / "input").c_str(), O_RDONLY | O_CLOEXEC));
  }
  static HelperOptions test_options() {
    HelperOptions o;
    o.arguments = {std::string(kTestJobsFlag)};
    return o;
  }
  Result<Job, JobFailure> start(MediaHelper& helper, JobKind kind, std::uint32_t arg = 0) {
    Request r;
    r.kind = kind;
    r.args[0] = arg;
    return helper.start(r, input_.get(), FailureStep::Decode);
  }
  // The whole answer of a job: its Data payloads joined, or its failure's cause.
  std::string run(MediaHelper& helper, JobKind kind, std::uint32_t arg = 0) {
    auto job = start(helper, kind, arg);
    if (!job) return "failed to start: " + job.error().cause;
    std::string out;
    for (;;) {
      auto next = job->next();
      if (!next) return "failed: " + next.error().cause;
      if (!*next) return out;
      out += **next;
    }
  }
  // A report proves a helper answers; its process id tells which one.
  void expect_answering(MediaHelper& helper, pid_t not_this_one) {
    EXPECT_EQ(run(helper, JobKind::TestReport).rfind("descriptors", 0), 0u);
    EXPECT_NE(helper.pid(), 0);
    EXPECT_NE(helper.pid(), not_this_one);
  }

  // Waits for a process's end itself (through a pidfd), not for a time; false if it never
  // came within the patience of the whole test.
  static bool ends(pid_t pid) {
    FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.valid()) return errno == ESRCH;
    pollfd p{pidfd.get(), POLLIN, 0};
    return ::poll(&p, 1, 60'000) == 1;
  }

  testing::TempDir dir_{"zephyn-media-helper"};
  FileDescriptor input_;
};

TEST_F(MediaHelperProcess, AHelperThatEndsFailsItsCallWithTheCauseAndTheNextCallGetsANewOne) {
  struct Case {
    std::string name;
    JobKind kind;
    std::vector<std::string> arguments;
    std::chrono::milliseconds step_timeout;
    std::string cause;
  };
  const std::vector<Case> cases{
      {"crash", JobKind::TestCrash, {}, 30s, "failed: media helper ended by signal 6"},
      {"processor limit",
       JobKind::TestSpin,
       {std::string(kCpuSecondsFlag) + "1"},
       30s,
       "failed: media helper ended by signal 24"},
      {"a step that never ends",
       JobKind::TestHold,
       {},
       300ms,
       "failed: media helper timed out after 0.3 s"},
      // Programs are not started: the filter ends the helper at the call (SIGSYS).
      {"a program run", JobKind::TestExec, {}, 30s, "failed: media helper ended by signal 31"},
  };
  for (const auto& c : cases) {
    HelperOptions o = test_options();
    o.arguments.insert(o.arguments.end(), c.arguments.begin(), c.arguments.end());
    o.step_timeout = c.step_timeout;
    MediaHelper helper(o);
    EXPECT_EQ(run(helper, JobKind::TestReport).rfind("descriptors", 0), 0u) << c.name;
    const pid_t first = helper.pid();
    EXPECT_EQ(run(helper, c.kind), c.cause) << c.name;
    expect_answering(helper, first);
  }
}

TEST_F(MediaHelperProcess, MemoryPastTheLimitFailsTheCallAndTheHelperGoesOn) {
#ifdef ZEPHYN_SHADOW_MEMORY
  GTEST_SKIP() << "the sanitizers' shadow memory leaves no room for an address-space limit";
#endif
  MediaHelper helper(test_options());
  EXPECT_EQ(run(helper, JobKind::TestAllocate, 2048),
            "failed: out of memory (the media helper's limit was reached)");
  const pid_t pid = helper.pid();
  EXPECT_EQ(run(helper, JobKind::TestAllocate, 64), "");
  EXPECT_EQ(helper.pid(), pid);
}

TEST_F(MediaHelperProcess, TheSandboxKeepsDescriptorsFilesAndPrivilegesOutOfReach) {
  // A descriptor the program holds without close-on-exec is not the helper's.
  FileDescriptor leaked(::open("/dev/null", O_RDONLY));
  ASSERT_GE(leaked.get(), 0);
  MediaHelper helper(test_options());
#ifdef ZEPHYN_SHADOW_MEMORY
  const std::string address_space = "unlimited";
#else
  const std::string address_space = "1073741824";
#endif
  // 0-2 standard, 3 control, 4 the helper's wake-up, 5 the job's socket, 6 the passed file.
  EXPECT_EQ(run(helper, JobKind::TestReport), "descriptors 0 1 2 3 4 5 6; address space " +
                                                  address_space +
                                                  "; processor 30; core 0; no new privileges 1");
  EXPECT_EQ(run(helper, JobKind::TestOpen), "Operation not permitted");
  EXPECT_EQ(run(helper, static_cast<JobKind>(999)),
            "failed: the media helper has no job of kind 999");
}

TEST_F(MediaHelperProcess, AtMostFourDecodeAtOnceAndTheFifthStartsWhenOneEnds) {
  MediaHelper helper(test_options());
  std::vector<Job> jobs;
  for (int i = 0; i < 5; ++i) {
    auto job = start(helper, JobKind::TestHold);
    ASSERT_TRUE(job) << job.error().cause;
    jobs.push_back(std::move(*job));
  }
  // The Started frames, read directly from the job sockets.
  std::vector<bool> started(jobs.size(), false);
  std::vector<std::uint32_t> running;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (running.size() < 4) {
    std::vector<pollfd> fds;
    for (auto& j : jobs) fds.push_back({j.socket(), POLLIN, 0});
    ASSERT_GT(::poll(fds.data(), fds.size(), 60'000), 0);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (!(fds[i].revents & POLLIN) || started[i]) continue;
      auto f = read_frame(jobs[i].socket(), deadline);
      ASSERT_TRUE(f);
      ASSERT_EQ(f->kind, FrameKind::Started);
      started[i] = true;
      running.push_back(get_u32(reinterpret_cast<const std::uint8_t*>(f->payload.data())));
    }
  }
  for (auto r : running) EXPECT_LE(r, 4u);
  std::size_t waiting = 0;
  while (started[waiting]) ++waiting;
  pollfd quiet{jobs[waiting].socket(), POLLIN, 0};
  EXPECT_EQ(::poll(&quiet, 1, 0), 0) << "a fifth decode began while four ran";
  // One ends: its slot goes to the fifth.
  const std::size_t first = waiting == 0 ? 1 : 0;
  ASSERT_EQ(::write(jobs[first].socket(), "x", 1), 1);
  auto done = read_frame(jobs[first].socket(), deadline);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->kind, FrameKind::Done);
  auto fifth = read_frame(jobs[waiting].socket(), deadline);
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->kind, FrameKind::Started);
  EXPECT_EQ(get_u32(reinterpret_cast<const std::uint8_t*>(fifth->payload.data())), 4u);
}

// Every sound of the audio seeds, among them joined files whose channels or rate change at the
// joint and one that declares 400,000,001 samples a second, is answered by the same helper
// while another job stays in flight all along: none of them ends the helper or holds it up.
TEST_F(MediaHelperProcess, EachSoundSeedIsAnsweredAndTheJobsBesideItGoOn) {
  const std::map<std::string, std::string> want{
      {"absurd-rate.wav", "failed: input sample rate 400000001 Hz is outside 1–768000 Hz"},
      {"float.wav", "960"},
      {"mono-then-stereo.mp3", "12642"},
      {"rate-change.mp3", "16740"},
      {"six.flac", "960"},
      {"stereo-then-mono.mp3", "12642"},
      {"tone.aac", "12288"},
      {"tone.flac", "2400"},
      {"tone.m4a", "6144"},
      {"tone.mp3", "4800"},
      {"tone.ogg", "6144"},
      {"tone.wav", "2400"},
      {"truncated-tone.flac", "0"},
      {"truncated-tone.m4a", "failed: Stream not found"},
      {"truncated-tone.ogg", "failed: End of file"},
  };
  MediaHelper helper(test_options());
  auto held = start(helper, JobKind::TestHold);
  ASSERT_TRUE(held) << held.error().cause;
  const pid_t pid = helper.pid();
  std::map<std::string, std::string> got;
  for (const auto& e : std::filesystem::directory_iterator(ZEPHYN_AUDIO_SEEDS)) {
    FileDescriptor file(::open(e.path().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid()) << e.path();
    Request r;
    r.kind = JobKind::Audio;
    r.args = {48000, 2, 0, 0};
    std::string& answer = got[e.path().filename().string()];
    auto job = helper.start(r, file.get(), FailureStep::Decode);
    ASSERT_TRUE(job) << e.path() << ": " << job.error().cause;
    std::size_t bytes = 0;
    for (;;) {
      auto next = job->next();
      if (!next) {
        answer = "failed: " + next.error().cause;
        break;
      }
      if (!*next) {
        answer = std::to_string(bytes / 4);
        break;
      }
      bytes += (*next)->size();
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(helper.pid(), pid);
  ASSERT_EQ(::write(held->socket(), "x", 1), 1);
  auto end = held->next();
  ASSERT_TRUE(end) << end.error().cause;
  EXPECT_FALSE(*end);
}

TEST_F(MediaHelperProcess, AnIdleHelperEndsAndTheNextCallStartsAnother) {
  HelperOptions o = test_options();
  o.idle_exit = 50ms;
  MediaHelper helper(o);
  EXPECT_EQ(run(helper, JobKind::TestReport).rfind("descriptors", 0), 0u);
  const pid_t first = helper.pid();
  ASSERT_NE(first, 0);
  ASSERT_TRUE(ends(first));
  EXPECT_EQ(helper.pid(), 0);
  expect_answering(helper, first);
}

TEST_F(MediaHelperProcess, AMissingHelperFailsTheCallNamingIt) {
  HelperOptions o;
  o.program = dir_ / "no-such-helper";
  MediaHelper helper(o);
  EXPECT_EQ(run(helper, JobKind::Thumbnail), "failed to start: cannot start the media helper " +
                                                 (dir_ / "no-such-helper").string() +
                                                 ": No such file or directory");
}

// Started ahead of use, the helper is running and has made a thumbnail before any call; a
// second prestart keeps it, and so do the calls after it; when it crashes, the next call gets a new
// helper that answers.
TEST_F(MediaHelperProcess, APrestartedHelperIsWarmAndACrashOfItGivesTheNextCallANewOne) {
  MediaHelper helper(test_options());
  std::promise<std::string> outcome;
  auto done = [&](const Result<void, JobFailure>& r) {
    outcome.set_value(r ? "warm" : "failed: " + r.error().cause);
  };
  HelperPrestart prestart(helper, 0ms, done);
  ASSERT_EQ(outcome.get_future().get(), "warm");
  const pid_t first = helper.pid();
  ASSERT_NE(first, 0);
  EXPECT_TRUE(helper.prestart());
  EXPECT_EQ(helper.pid(), first);
  // Idle after its warm-up, it gave back its libraries' pages: the same helper still makes
  // thumbnails, one after another, each after such a release.
  const auto clip = warm_up_clip();
  for (int round = 0; round < 2; ++round) {
    FileDescriptor file(::memfd_create("clip", MFD_CLOEXEC));
    ASSERT_EQ(::write(file.get(), clip.data(), clip.size()), static_cast<ssize_t>(clip.size()));
    ::lseek(file.get(), 0, SEEK_SET);
    auto thumbnail = request_thumbnail(helper, file.get(), 300);
    ASSERT_TRUE(thumbnail) << thumbnail.error().cause;
    EXPECT_EQ(thumbnail->width, 300u);
    EXPECT_EQ(thumbnail->height, 169u);
    EXPECT_EQ(helper.pid(), first);
  }

  ASSERT_EQ(::kill(first, SIGABRT), 0);
  ASSERT_TRUE(ends(first));
  expect_answering(helper, first);
  // The crashed one was reaped by the call that found it gone.
  EXPECT_NE(::kill(first, 0), 0);
  prestart.stop();
}

// Stopped before its time, a prestart starts nothing; stopped while it waits for a helper
// that never answers, it stops waiting and ends that helper.
TEST_F(MediaHelperProcess, AStoppedPrestartStartsNothingAndEndsAHelperUnderWay) {
  std::atomic<int> reports{0};
  auto done = [&](const Result<void, JobFailure>&) { ++reports; };
  {
    MediaHelper helper(test_options());
    HelperPrestart prestart(helper, std::chrono::hours(1), done);
    prestart.stop();
    EXPECT_EQ(helper.pid(), 0);
  }

  // A stand-in helper that says it has started (through a FIFO the test reads) and then
  // neither reads nor answers.
  const auto fifo = dir_ / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto program = dir_ / "silent-helper";
  std::ofstream(program) << "#!/bin/sh\necho started > '" << fifo.string() << "'\nexec sleep 600\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  HelperOptions o;
  o.program = program;
  MediaHelper helper(o);
  HelperPrestart prestart(helper, 0ms, done);
  {
    std::ifstream started(fifo);
    std::string word;
    ASSERT_TRUE(started >> word);
  }
  const pid_t silent = helper.pid();
  ASSERT_NE(silent, 0);
  prestart.stop();
  EXPECT_EQ(helper.pid(), 0);
  EXPECT_NE(::kill(silent, 0), 0);
  EXPECT_EQ(reports.load(), 0);
}

}  // namespace
}  // namespace zephyn::media_ipc
