#include "base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace zephyn::paths {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// $HOME, else the password database's entry for this user.
Result<std::filesystem::path, std::string> home_dir() {
  if (auto home = env("HOME")) return std::filesystem::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return Err(std::string("the home directory of the current user is unknown"));
}

// An XDG base directory: the variable when it holds an absolute path (relative values
// are invalid and ignored), else the default below the home directory.
Result<std::filesystem::path, std::string> xdg_dir(const char* variable, const char* fallback) {
  if (auto v = env(variable)) {
    std::filesystem::path p(*v);
    if (p.is_absolute()) return p;
  }
  auto home = home_dir();
  if (!home) return Err(home.error());
  return *home / fallback;
}

}  // namespace

Result<std::filesystem::path, std::string> resource_dir() {
  if (auto dir = env("ZEPHYN_RESOURCE_DIR")) return std::filesystem::path(*dir);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Err("cannot locate the running executable: " + ec.message());
  return exe.parent_path();
}

Result<std::filesystem::path, std::string> app_data_dir() {
  auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return Err(base.error());
  return *base / kIdentifier;
}

Result<std::filesystem::path, std::string> app_cache_dir() {
  auto base = xdg_dir("XDG_CACHE_HOME", ".cache");
  if (!base) return Err(base.error());
  return *base / kIdentifier;
}

Result<std::filesystem::path, std::string> app_log_dir() {
  auto data = app_data_dir();
  if (!data) return Err(data.error());
  return *data / "logs";
}

}  // namespace zephyn::paths
