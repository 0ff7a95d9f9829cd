// A child program driven over its standard input and output, for the benchmarks that run
// zephyn as a separate process: spawn, write lines, read lines, memory figures from /proc.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zephyn::bench {

class ChildProcess {
 public:
  // Starts argv[0] with exactly `env`; its standard error goes to /dev/null.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> a = argv, e = env;
    std::vector<char*> av, ev;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : e) ev.push_back(s.data());
    ev.push_back(nullptr);
    if (posix_spawn(&pid_, av[0], &actions, nullptr, av.data(), ev.data()) != 0)
      throw std::runtime_error("spawn " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~ChildProcess() { finish(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  void write_line(const std::string& line) {
    std::string text = line + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(in_, p, left);
      if (n <= 0) throw std::runtime_error("write");
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  // The next output line, or nullopt at the end of output.
  std::optional<std::string> read_line() {
    for (;;) {
      if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      char chunk[1 << 16];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads lines until one holds `needle`; false at the end of output.
  bool read_until(const std::string& needle) {
    while (auto line = read_line()) {
      if (line->find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // Closes its input and waits for it; kills it when `kill` is set.
  int finish(bool kill = false) {
    if (pid_ <= 0) return status_;
    if (kill) ::kill(pid_, SIGKILL);
    close(in_);
    waitpid(pid_, &status_, 0);
    close(out_);
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int status_ = 0;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

// One field of /proc/<pid>/status in kB (VmRSS, VmHWM, ...); 0 when absent.
inline std::uint64_t status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream s(line.substr(field.size() + 1));
      std::uint64_t kb = 0;
      s >> kb;
      return kb;
    }
  }
  return 0;
}

// Private memory (clean + dirty) of one process in kB, from smaps_rollup.
inline std::uint64_t private_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  std::uint64_t total = 0;
  while (std::getline(in, line)) {
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
      std::istringstream s(line.substr(line.find(':') + 1));
      std::uint64_t kb = 0;
      s >> kb;
      total += kb;
    }
  }
  return total;
}

// The process and every descendant of it (children of any of its threads).
inline std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(out[i]) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream in(task.path() / "children");
      pid_t child = 0;
      while (in >> child) out.push_back(child);
    }
  }
  return out;
}

}  // namespace zephyn::bench
