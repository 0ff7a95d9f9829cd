// A session bus of the test's own (dbus-daemon), ended with the test.
#pragma once

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zephyn::testing {

class TestBus {
 public:
  TestBus() {
    // The daemon forks and prints its address on the first line and its pid on the second; the two
    // reads below rely on that order.
    FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    // On failure the address stays empty and pid_ stays 0, so the destructor signals nothing.
    if (out == nullptr) return;
    char line[512];
    if (std::fgets(line, sizeof line, out)) address_ = std::string(line, std::strcspn(line, "\n"));
    if (std::fgets(line, sizeof line, out)) pid_ = std::atoi(line);
    ::pclose(out);
  }
  ~TestBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  TestBus(const TestBus&) = delete;
  TestBus& operator=(const TestBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  std::string address_;
  int pid_ = 0;
};

}  // namespace zephyn::testing
