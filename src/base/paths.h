// Where the application's and the user's folders are, by Linux (XDG) conventions: the one
// place the program looks folders up. Looking a folder up creates nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zephyn::paths {

// The application identifier; data and cache folders are named after it.
inline constexpr const char* kIdentifier = "com.zephyn.pc";

enum class BaseDirectory {
  Audio,
  Cache,
  Config,
  Data,
  LocalData,
  Document,
  Download,
  Picture,
  Public,
  Video,
  Resource,
  Temp,
  AppConfig,
  AppData,
  AppLocalData,
  AppCache,
  AppLog,
  Desktop,
  Executable,
  Home,
  Font,
  Runtime,
  Template,
};

// "AppData" -> AppData, "$APPDATA" -> AppData; nullopt for other names.
std::optional<BaseDirectory> base_directory_from_name(std::string_view name);
// The scope variable of a directory: AppData -> "$APPDATA".
std::string_view variable_name(BaseDirectory dir);

using PathResult = Result<std::filesystem::path, std::string>;

class Paths {
 public:
  // Reads one environment variable; the process environment unless a test supplies one.
  // Without HOME, the process environment's home is the password database's entry.
  using EnvReader = std::function<std::optional<std::string>(std::string_view)>;

  explicit Paths(std::string identifier, EnvReader env = {});

  const std::string& identifier() const { return identifier_; }

  PathResult resolve(BaseDirectory dir) const;
  // `relative` joined onto the directory; an absolute `relative` or one that climbs out
  // of the directory with ".." is refused.
  PathResult resolve(BaseDirectory dir, const std::filesystem::path& relative) const;

  PathResult app_data_dir() const { return resolve(BaseDirectory::AppData); }
  PathResult app_cache_dir() const { return resolve(BaseDirectory::AppCache); }
  PathResult app_config_dir() const { return resolve(BaseDirectory::AppConfig); }
  PathResult app_log_dir() const { return resolve(BaseDirectory::AppLog); }
  PathResult resource_dir() const { return resolve(BaseDirectory::Resource); }

  // Every directory that resolves, by its scope variable ("$APPDATA" -> path).
  std::map<std::string, std::filesystem::path> variables() const;

 private:
  std::optional<std::string> env(std::string_view name) const;
  PathResult home() const;
  PathResult xdg(std::string_view var, std::string_view fallback) const;
  PathResult user_dir(std::string_view key, std::string_view fallback) const;

  std::string identifier_;
  EnvReader env_;
};

// $ZEPHYN_RESOURCE_DIR when set and not empty, else the folder of the running executable.
PathResult resource_dir();

}  // namespace zephyn::paths
