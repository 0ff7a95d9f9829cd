// A message bus that takes every connection and never says a word: a UNIX socket listening in
// a folder of the test's own, never read. Clients that wait for the bus without a time limit
// wait for ever.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace zephyn::testing {

class SilentBus {
 public:
  SilentBus() {
    const std::string path = (dir_ / "bus").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    // The kernel completes each connection by itself, up to the backlog.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 128) != 0)
      throw std::runtime_error("the silent bus could not listen at " + path);
    address_ = "unix:path=" + path;
  }
  ~SilentBus() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  TempDir dir_{"zephyn-silent-bus"};
  int fd_ = -1;
  std::string address_;
};

}  // namespace zephyn::testing
