// The desktop program itself, started as a process on the test's display (xvfb-run): it
// comes up, a second start hands over to it and leaves with status 0, and the first ends by
// the signal the test sends it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "program_root.h"
#include "support/silent_bus.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

class ZephynProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        zephyn::testing::make_program_root(root_, "http://127.0.0.1:9/", "ws://127.0.0.1:9/ws"));
    unsetenv("ZEPHYN_IM_BASIC_AUTH");  // so that start-up logs its warning, our sign of life
  }

  // Starts the program with its standard output on a pipe; returns the pid.
  pid_t start(int* out_fd) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::string program = ZEPHYN_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    *out_fd = fds[0];
    return pid;
  }

  zephyn::testing::TempDir tmp_{"zephyn-program"};
  fs::path root_ = tmp_.path();

  // Starts the program, sees it come up, starts it again and sees the second hand over to it.
  void start_and_hand_over();
};

void ZephynProgram::start_and_hand_over() {
  int first_out = -1;
  const pid_t first = start(&first_out);
  ASSERT_GT(first, 0);

  // Read the first instance's output until its initialisation has run; the single-instance
  // module listens from before then.
  std::string seen;
  char buffer[4096];
  while (seen.find("ZEPHYN_IM_BASIC_AUTH not set") == std::string::npos) {
    const ssize_t n = read(first_out, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_NE(seen.find("ZEPHYN_IM_BASIC_AUTH not set"), std::string::npos) << seen;
  // Keep draining its output so that it never blocks on a full pipe.
  std::thread drain([first_out] {
    char sink[4096];
    while (read(first_out, sink, sizeof sink) > 0) {
    }
  });

  int second_out = -1;
  const pid_t second = start(&second_out);
  int status = 0;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  close(second_out);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The first instance is still running: it never ends by itself.
  EXPECT_EQ(waitpid(first, &status, WNOHANG), 0);
  kill(first, SIGTERM);
  ASSERT_EQ(waitpid(first, &status, 0), first);
  // Ended by that signal: not by a crash, nor by a sanitizer's exit status after a report.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
      << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                            : "signal " + std::to_string(WTERMSIG(status)));
  drain.join();
  close(first_out);
}

TEST_F(ZephynProgram, StartsAndASecondStartHandsOverAndLeaves) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  start_and_hand_over();
}

TEST_F(ZephynProgram, StartsAlikeWhenTheSessionBusTakesTheConnectionAndNeverAnswers) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  // The toolkit's own connections to it used to hold the first window back for minutes.
  zephyn::testing::SilentBus silent;
  setenv("DBUS_SESSION_BUS_ADDRESS", silent.address().c_str(), 1);
  start_and_hand_over();
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
