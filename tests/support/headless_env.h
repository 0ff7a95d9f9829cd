// The environment a test gives zephyn-headless: home, data, cache and config folders under
// `root`, resources from root/resources, a plain locale, and the sanitizer settings of the
// test's own run (the child inherits nothing).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace zephyn::testing {

inline std::map<std::string, std::string> headless_env(const std::filesystem::path& root) {
  std::map<std::string, std::string> env = {{"HOME", (root / "home").string()},
                                            {"XDG_DATA_HOME", (root / "data").string()},
                                            {"XDG_CACHE_HOME", (root / "cache").string()},
                                            {"XDG_CONFIG_HOME", (root / "config").string()},
                                            {"ZEPHYN_RESOURCE_DIR", (root / "resources").string()},
                                            {"LANG", "C"}};
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(pass)) env[pass] = v;
  }
  return env;
}

}  // namespace zephyn::testing
