/*
 * Starts a private dbus-daemon for one test. The constructor writes a session-bus configuration
 * into the object's own temporary folder, spawns the daemon with its address sent down a pipe, and
 * blocks until a full address line arrives, by which time the daemon listens. The destructor sends
 * SIGTERM and reaps the process.
 */
#include "support/session_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace zephyn::testing {

TestSessionBus::TestSessionBus() {
  const std::string config = (dir_ / "bus.conf").string();
  std::ofstream(config)
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)"
      << dir_.path().string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  // O_CLOEXEC keeps both pipe ends out of the daemon; only the copy dup2 places on descriptor 3
  // survives exec.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The address comes on descriptor 3.
  posix_spawn_file_actions_adddup2(&actions, out[1], 3);
  std::string config_arg = "--config-file=" + config;
  std::vector<char*> argv{const_cast<char*>("dbus-daemon"),       config_arg.data(),
                          const_cast<char*>("--nofork"),          const_cast<char*>("--nopidfile"),
                          const_cast<char*>("--print-address=3"), nullptr};
  const int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's write end is already closed on both paths, leaving the daemon the only writer, so
  // the read below sees end of file rather than hanging if the daemon exits without printing.
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error(std::string("dbus-daemon: ") + strerror(rc));
  }
  // The address ends with a line break; the daemon listens once it has printed it.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
  ::close(out[0]);
  // An empty address means the daemon closed the pipe or exited first; it is stopped and reaped so
  // no process outlives the failed constructor.
  if (address_.empty()) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("dbus-daemon printed no address");
  }
}

// waitpid is retried when a signal interrupts it, so the daemon is reaped before dir_, destroyed
// after this body, removes the folder.
TestSessionBus::~TestSessionBus() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace zephyn::testing
