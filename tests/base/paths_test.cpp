/*
 * Tests the per-user folder lookup. It checks the data, cache and log folders built from HOME and
 * the XDG variables, the fallback when HOME is unset, that a lookup makes no folders, and the
 * resource folder with its override. Every test changes the process environment only through a
 * ScopedEnv, which records each variable's value before its first change and puts all of them back
 * when it is destroyed, so one case cannot leak into the next.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zephyn::paths {
namespace {

namespace fs = std::filesystem;

// Sets or unsets variables for one scope and puts the old values back afterwards.
class ScopedEnv {
 public:
  void set(const char* name, std::optional<std::string> value) {
    // Only the first set of a name saves the old value. When a scope sets the same variable
    // several times, as the resource test does, the value from before the scope is still the one
    // restored.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // A variable that was missing is saved as nullopt, so the destructor unsets it rather than
      // leaving it set to an empty string.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Paths, DataCacheAndLogDirectoriesFollowXdg) {
  struct Case {
    const char* name;
    std::optional<std::string> data_home, cache_home;
    const char *data, *cache;
  };
  // Every expected path is the base folder with the identifier appended. Unset, empty and relative
  // XDG values all fall back to HOME plus .local/share or .cache. For example, with HOME at
  // /home/u, "rel/data" gives /home/u/.local/share/com.zephyn.pc.
  const std::vector<Case> cases = {
      {"set", "/x/data", "/x/cache", "/x/data/com.zephyn.pc", "/x/cache/com.zephyn.pc"},
      {"unset", std::nullopt, std::nullopt, "/home/u/.local/share/com.zephyn.pc",
       "/home/u/.cache/com.zephyn.pc"},
      {"empty", "", "", "/home/u/.local/share/com.zephyn.pc", "/home/u/.cache/com.zephyn.pc"},
      {"relative is ignored", "rel/data", "rel/cache", "/home/u/.local/share/com.zephyn.pc",
       "/home/u/.cache/com.zephyn.pc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ScopedEnv in each iteration restores HOME and both XDG variables at the end of that
    // case, before the next case sets them again.
    ScopedEnv env;
    env.set("HOME", "/home/u");
    env.set("XDG_DATA_HOME", c.data_home);
    env.set("XDG_CACHE_HOME", c.cache_home);
    auto data = Paths(kIdentifier).app_data_dir();
    auto cache = Paths(kIdentifier).app_cache_dir();
    auto logs = Paths(kIdentifier).app_log_dir();
    ASSERT_TRUE(data.ok() && cache.ok() && logs.ok());
    EXPECT_EQ(*data, fs::path(c.data));
    EXPECT_EQ(*cache, fs::path(c.cache));
    // The log folder is expected under the data folder, so XDG_CACHE_HOME has no effect on it.
    EXPECT_EQ(*logs, fs::path(c.data) / "logs");
  }
}

TEST(Paths, WithoutHomeThePasswordDatabaseGivesTheHome) {
  ScopedEnv env;
  env.set("HOME", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  // With HOME and XDG_DATA_HOME both unset, neither variable can give the base, so the test
  // accepts either an absolute path or an error carrying text.
  auto data = Paths(kIdentifier).app_data_dir();
  // A container user may have no entry; then the failure names the reason.
  if (data.ok()) {
    EXPECT_TRUE(data->is_absolute());
    EXPECT_EQ(data->filename(), "com.zephyn.pc");
  } else {
    EXPECT_FALSE(data.error().empty());
  }
}

TEST(Paths, LookupCreatesNothing) {
  const zephyn::testing::TempDir dir("zephyn-paths");
  const auto base = dir / "nothing-yet";
  ScopedEnv env;
  env.set("XDG_DATA_HOME", (base / "data").string());
  env.set("XDG_CACHE_HOME", (base / "cache").string());
  ASSERT_TRUE(Paths(kIdentifier).app_data_dir().ok() && Paths(kIdentifier).app_cache_dir().ok() &&
              Paths(kIdentifier).app_log_dir().ok());
  // The three lookups only compute paths. The parent named by both variables must still not exist
  // afterwards.
  EXPECT_FALSE(fs::exists(base));
}

TEST(Paths, ResourceDirectoryIsTheOverrideOrTheExecutablesFolder) {
  ScopedEnv env;
  env.set("ZEPHYN_RESOURCE_DIR", "/opt/zephyn/res");
  EXPECT_EQ(*resource_dir(), fs::path("/opt/zephyn/res"));

  // An empty override is treated like an unset one: both fall back to the folder of the running
  // executable, which /proc/self/exe points to.
  env.set("ZEPHYN_RESOURCE_DIR", "");
  EXPECT_EQ(*resource_dir(), fs::read_symlink("/proc/self/exe").parent_path());
  env.set("ZEPHYN_RESOURCE_DIR", std::nullopt);
  EXPECT_EQ(*resource_dir(), fs::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace zephyn::paths
