// A private X server for one test: Xvfb picks a free display number and tells it through
// -displayfd, so parallel tests never race for one (as xvfb-run -a can).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zephyn::testing {

class Xvfb {
 public:
  // `screen` as Xvfb takes it, e.g. "640x480x24". `number` asks for that display instead of
  // the lowest free one (throws when it is taken).
  explicit Xvfb(const std::string& screen = "640x480x24", std::optional<int> number = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      int flags = fcntl(fds[1], F_GETFD);
      fcntl(fds[1], F_SETFD, flags & ~FD_CLOEXEC);
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      const std::string asked = number ? ":" + std::to_string(*number) : std::string();
      if (number)
        execlp("Xvfb", "Xvfb", asked.c_str(), "-displayfd", fd.c_str(), "-screen", "0",
               screen.c_str(), "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      else
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[1]);
    std::string shown;
    pollfd p{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      ssize_t n = ::read(fds[0], &c, 1);
      if (n <= 0 || c == '\n') break;
      shown.push_back(c);
    }
    ::close(fds[0]);
    if (shown.empty()) {
      stop();
      throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + shown;
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  std::string display_;
};

// Writes the display matrix of an MP4 file's first track (its "tkhd" box) so that players turn
// the picture by `degrees` clockwise; the ffmpeg program of this machine cannot write one.
inline bool set_mp4_rotation(const std::filesystem::path& path, int degrees) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (!f) return false;
  std::string b;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) b.append(buf, n);
  std::size_t at = b.find("tkhd");
  bool ok = at != std::string::npos && at + 96 <= b.size();
  if (ok) {
    const bool v1 = b[at + 4] == 1;
    std::size_t m = at + 8 + (v1 ? 16 : 8) + 8 + (v1 ? 8 : 4) + 16;
    const std::int32_t one = 0x10000, minus = -0x10000;
    std::int32_t a = 0, bb = 0, c = 0, d = 0;
    if (degrees == 90) bb = one, c = minus;
    if (degrees == 180) a = minus, d = minus;
    if (degrees == 270) bb = minus, c = one;
    const std::int32_t matrix[9] = {a, bb, 0, c, d, 0, 0, 0, 0x40000000};
    for (int i = 0; i < 9; ++i) {
      auto v = static_cast<std::uint32_t>(matrix[i]);
      for (int k = 0; k < 4; ++k) b[m + 4 * i + k] = static_cast<char>(v >> (24 - 8 * k));
    }
    std::fseek(f, 0, SEEK_SET);
    ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  }
  std::fclose(f);
  return ok;
}

// Writes `width` x `height` over every size an MJPEG AVI states: the file header's, the
// stream's, and each picture's own (its JPEG frame header), leaving the pictures' data as it is.
inline bool claim_mjpeg_avi_size(const std::filesystem::path& path, std::uint16_t width,
                                 std::uint16_t height) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(f)), {});
  auto le32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  std::size_t avih = b.find("avih"), strf = b.find("strf");
  if (avih == std::string::npos || strf == std::string::npos) return false;
  le32(avih + 8 + 32, width);  // dwWidth, dwHeight
  le32(avih + 8 + 36, height);
  le32(strf + 8 + 4, width);  // biWidth, biHeight
  le32(strf + 8 + 8, height);
  int frames = 0;
  for (std::size_t at = b.find("\xff\xc0"); at != std::string::npos;
       at = b.find("\xff\xc0", at + 2)) {
    b[at + 5] = static_cast<char>(height >> 8);
    b[at + 6] = static_cast<char>(height & 0xff);
    b[at + 7] = static_cast<char>(width >> 8);
    b[at + 8] = static_cast<char>(width & 0xff);
    ++frames;
  }
  f.seekp(0);
  f.write(b.data(), static_cast<std::streamsize>(b.size()));
  return frames > 0 && static_cast<bool>(f);
}

// Runs a program with arguments (no shell) and returns its exit status.
inline int run_program(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace zephyn::testing
