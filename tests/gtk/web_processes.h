// How many WebKit web processes the test's own process has started.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace zephyn::shell::gtk::testing {

// WebKit's page processes among this process's children (of any of its threads).
inline std::size_t web_processes() {
  namespace fs = std::filesystem;
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (int pid = 0; children >> pid;) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind("WebKitWebProces", 0) == 0) ++count;
    }
  }
  return count;
}

}  // namespace zephyn::shell::gtk::testing
