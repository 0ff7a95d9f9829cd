// process|restart on the desktop program: the process that asked ends as on a normal exit, a
// new one (a new pid) comes up as a first start, not handed over as a second one, and finds
// the data the first one wrote.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "program_root.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Start {
  pid_t pid = 0;
  std::string phase, note;
};

// The next "restart-test <pid> <phase> <note>" line of the program's output; nullopt at its end.
std::optional<Start> next_start(FILE* out) {
  char line[4096];
  while (std::fgets(line, sizeof line, out)) {
    std::string text(line);
    if (!text.starts_with("restart-test ")) continue;
    std::istringstream words(text.substr(13));
    Start s;
    words >> s.pid >> s.phase;
    std::getline(words >> std::ws, s.note);
    return s;
  }
  return std::nullopt;
}

TEST(ProcessRestart, ANewProcessTakesOverWithTheDataIntact) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  zephyn::testing::TempDir tmp{"zephyn-restart"};
  ASSERT_NO_FATAL_FAILURE(
      zephyn::testing::make_program_root(tmp.path(), "http://127.0.0.1:9/", "ws://127.0.0.1:9/ws"));
  fs::create_directories(tmp.path() / "data/com.zephyn.pc");
  setenv("ZEPHYN_RESTART_MARKER", (tmp.path() / "started-once").c_str(), 1);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::string program = RESTART_PROGRAM;
  char* argv[] = {program.data(), const_cast<char*>("--an-argument"), nullptr};
  pid_t first = -1;
  ASSERT_EQ(posix_spawn(&first, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  FILE* out = fdopen(fds[0], "r");

  auto before = next_start(out);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->pid, first);
  EXPECT_EQ(before->phase, "first");
  EXPECT_EQ(before->note, "written before the restart");

  // The first ends by itself, as on a normal exit.
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                            : "signal " + std::to_string(WTERMSIG(status)));

  auto after = next_start(out);
  ASSERT_TRUE(after) << "no start after the restart";
  EXPECT_NE(after->pid, first);
  EXPECT_EQ(after->phase, "again");
  EXPECT_EQ(after->note, "written before the restart");

  // The new one runs until it is told to end; it is not this test's child, so its end is
  // watched through a pid descriptor.
  const int watch = static_cast<int>(syscall(SYS_pidfd_open, after->pid, 0));
  ASSERT_GE(watch, 0);
  ASSERT_EQ(kill(after->pid, SIGTERM), 0);
  pollfd gone{watch, POLLIN, 0};
  ASSERT_EQ(poll(&gone, 1, -1), 1);
  close(watch);
  fclose(out);
}

}  // namespace
