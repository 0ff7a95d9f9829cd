// A D-Bus message bus of the test's own: dbus-daemon started by the test, listening in a
// private folder, with nothing it could start on demand (no service files), so a name is
// owned only when a test owns it.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/temp_dir.h"

namespace zephyn::testing {

class TestSessionBus {
 public:
  // Throws std::runtime_error when the daemon does not start.
  TestSessionBus();
  ~TestSessionBus();  // ends the daemon and waits for it
  TestSessionBus(const TestSessionBus&) = delete;
  TestSessionBus& operator=(const TestSessionBus&) = delete;

  // The address the daemon printed ("unix:path=...,guid=...").
  const std::string& address() const { return address_; }

 private:
  TempDir dir_{"zephyn-bus"};
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace zephyn::testing
