// A folder for one run of the application on the test's display: its settings (a backend on a
// local port where nothing listens) and its home, data, cache and config folders, all set in
// this process's environment, which a started program inherits.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace zephyn::testing {

inline void make_program_root(const std::filesystem::path& root, std::string_view base_url,
                              std::string_view ws_url) {
  namespace fs = std::filesystem;
  for (const char* dir : {"resources/configuration", "data", "cache", "config", "home"}) {
    fs::create_directories(root / dir);
  }
  std::ofstream(root / "resources/configuration/base.yaml") << "active_config: local\n";
  std::ofstream(root / "resources/configuration/local.yaml")
      << "database:\n  sqlite_file: test.sqlite\n"
      << "backend:\n  base_url: " << base_url << "\n  ws_url: " << ws_url << "\n";
  setenv("ZEPHYN_RESOURCE_DIR", (root / "resources").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("HOME", (root / "home").c_str(), 1);
}

}  // namespace zephyn::testing
