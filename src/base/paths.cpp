/*
 * Resolves the application's named base directories to absolute paths by XDG rules on Linux. A
 * Paths object reads variables through an injected reader or, without one, the process
 * environment. resolve() switches on the directory, and each app-specific directory is built from
 * its generic parent plus the identifier. Every step returns a PathResult, so an unknown home or
 * runtime directory comes back as an error instead of a guessed path. kNames ties each directory
 * to its name and its "$" variable, for lookup by either and for variables().
 */
#include "base/paths.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <vector>

namespace zephyn::paths {
namespace fs = std::filesystem;
namespace {

// One row of the name table: a directory, its plain name and its "$" variable.
struct Named {
  BaseDirectory dir;
  std::string_view name;
  std::string_view variable;
};

// Both lookups scan this table in order and take the first match.
constexpr std::array<Named, 23> kNames{{
    {BaseDirectory::Audio, "Audio", "$AUDIO"},
    {BaseDirectory::Cache, "Cache", "$CACHE"},
    {BaseDirectory::Config, "Config", "$CONFIG"},
    {BaseDirectory::Data, "Data", "$DATA"},
    {BaseDirectory::LocalData, "LocalData", "$LOCALDATA"},
    {BaseDirectory::Document, "Document", "$DOCUMENT"},
    {BaseDirectory::Download, "Download", "$DOWNLOAD"},
    {BaseDirectory::Picture, "Picture", "$PICTURE"},
    {BaseDirectory::Public, "Public", "$PUBLIC"},
    {BaseDirectory::Video, "Video", "$VIDEO"},
    {BaseDirectory::Resource, "Resource", "$RESOURCE"},
    {BaseDirectory::Temp, "Temp", "$TEMP"},
    {BaseDirectory::AppConfig, "AppConfig", "$APPCONFIG"},
    {BaseDirectory::AppData, "AppData", "$APPDATA"},
    {BaseDirectory::AppLocalData, "AppLocalData", "$APPLOCALDATA"},
    {BaseDirectory::AppCache, "AppCache", "$APPCACHE"},
    {BaseDirectory::AppLog, "AppLog", "$APPLOG"},
    {BaseDirectory::Desktop, "Desktop", "$DESKTOP"},
    {BaseDirectory::Executable, "Executable", "$EXE"},
    {BaseDirectory::Home, "Home", "$HOME"},
    {BaseDirectory::Font, "Font", "$FONT"},
    {BaseDirectory::Runtime, "Runtime", "$RUNTIME"},
    {BaseDirectory::Template, "Template", "$TEMPLATE"},
}};

// Expands "$HOME/Downloads" style values of user-dirs.dirs.
std::string expand_home(std::string value, const fs::path& home) {
  // Only a leading "$HOME" is replaced: "$HOME/Music" with home /home/a gives "/home/a/Music". Any
  // other variable stays as literal text.
  if (value.rfind("$HOME", 0) == 0) return (home.string() + value.substr(5));
  return value;
}

// The password database's home folder of this user, when it names an absolute one.
std::optional<fs::path> password_database_home() {
  // sysconf gives -1 when the system sets no limit; 16384 bytes is then used. A buffer that is
  // still too small makes getpwuid_r fail, which returns nullopt like a missing entry.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // found stays null when the user has no entry; an empty or relative home folder is refused as
  // well.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

}  // namespace

std::optional<BaseDirectory> base_directory_from_name(std::string_view name) {
  for (const auto& n : kNames) {
    if (n.name == name || n.variable == name) return n.dir;
  }
  return std::nullopt;
}

std::string_view variable_name(BaseDirectory dir) {
  for (const auto& n : kNames) {
    if (n.dir == dir) return n.variable;
  }
  return {};
}

Paths::Paths(std::string identifier, EnvReader env)
    : identifier_(std::move(identifier)), env_(std::move(env)) {}

std::optional<std::string> Paths::env(std::string_view name) const {
  // An injected reader replaces the environment entirely. getenv needs a null-terminated copy of
  // the name.
  if (env_) return env_(name);
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

PathResult Paths::home() const {
  auto h = env("HOME");
  // A HOME that is empty or relative is passed over, as if it were unset.
  if (h && !h->empty() && fs::path(*h).is_absolute()) return fs::path(*h);
  // A process started without HOME (by a service manager, say) still has a home.
  if (!env_) {
    if (auto entry = password_database_home()) return *entry;
  }
  return Err(std::string("the home directory is unknown (HOME is not set)"));
}

// An XDG base directory: the variable when it holds an absolute path, else the
// fallback below the home directory.
PathResult Paths::xdg(std::string_view var, std::string_view fallback) const {
  // A relative or empty value is ignored. With XDG_CACHE_HOME unset and HOME=/home/a, the result
  // is /home/a/.cache.
  if (auto v = env(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  auto h = home();
  if (!h) return h;
  return *h / fallback;
}

// An XDG user directory ("DOWNLOAD", ...): $XDG_<KEY>_DIR, then user-dirs.dirs, then
// the usual folder name below the home directory.
PathResult Paths::user_dir(std::string_view key, std::string_view fallback) const {
  auto h = home();
  if (!h) return h;
  // The key "DOWNLOAD" gives "XDG_DOWNLOAD_DIR".
  std::string var = fmt::format("XDG_{}_DIR", key);
  // A value from the environment is taken after $HOME expansion, without an absolute-path check.
  if (auto v = env(var); v && !v->empty()) return fs::path(expand_home(*v, *h));
  // A missing user-dirs.dirs leaves the stream failed, so the loop reads nothing. A config
  // directory that cannot be resolved skips the file, and the folder below home is used.
  if (auto config = xdg("XDG_CONFIG_HOME", ".config")) {
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(var + "=", 0) != 0) continue;
      std::string value = line.substr(var.size() + 1);
      // XDG_DOWNLOAD_DIR="$HOME/Downloads" gives $HOME/Downloads, then /home/a/Downloads. An empty
      // value moves on to later lines.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (!value.empty()) return fs::path(expand_home(value, *h));
    }
  }
  return *h / fallback;
}

PathResult Paths::resolve(BaseDirectory dir) const {
  switch (dir) {
    case BaseDirectory::Home:
      return home();
    case BaseDirectory::Cache:
      return xdg("XDG_CACHE_HOME", ".cache");
    case BaseDirectory::Config:
      return xdg("XDG_CONFIG_HOME", ".config");
    case BaseDirectory::Data:
    case BaseDirectory::LocalData:
      return xdg("XDG_DATA_HOME", ".local/share");
    case BaseDirectory::AppCache: {
      // The app directories pass on their parent's error and otherwise append the identifier.
      auto base = resolve(BaseDirectory::Cache);
      if (!base) return base;
      return *base / identifier_;
    }
    case BaseDirectory::AppConfig: {
      auto base = resolve(BaseDirectory::Config);
      if (!base) return base;
      return *base / identifier_;
    }
    case BaseDirectory::AppData:
    case BaseDirectory::AppLocalData: {
      auto base = resolve(BaseDirectory::Data);
      if (!base) return base;
      return *base / identifier_;
    }
    case BaseDirectory::AppLog: {
      // The log folder is nested under AppData, for example
      // /home/a/.local/share/<identifier>/logs.
      auto base = resolve(BaseDirectory::AppData);
      if (!base) return base;
      return *base / "logs";
    }
    case BaseDirectory::Font: {
      auto base = resolve(BaseDirectory::Data);
      if (!base) return base;
      return *base / "fonts";
    }
    case BaseDirectory::Executable: {
      auto base = home();
      if (!base) return base;
      return *base / ".local/bin";
    }
    case BaseDirectory::Runtime: {
      auto v = env("XDG_RUNTIME_DIR");
      // The runtime directory has no fallback, unlike the others.
      if (!v || v->empty()) return Err(std::string("the runtime directory is unknown"));
      return fs::path(*v);
    }
    case BaseDirectory::Temp: {
      auto v = env("TMPDIR");
      // Temp never fails: an unset or empty TMPDIR gives /tmp.
      return fs::path(v && !v->empty() ? *v : "/tmp");
    }
    case BaseDirectory::Resource: {
      if (auto v = env("ZEPHYN_RESOURCE_DIR"); v && !v->empty()) return fs::path(*v);
      std::error_code ec;
      // On Linux, /proc/self/exe links to the running executable, so its parent is the
      // executable's folder.
      auto exe = fs::read_symlink("/proc/self/exe", ec);
      if (ec) return Err(fmt::format("the executable's folder is unknown: {}", ec.message()));
      return exe.parent_path();
    }
    case BaseDirectory::Audio:
      return user_dir("MUSIC", "Music");
    case BaseDirectory::Desktop:
      return user_dir("DESKTOP", "Desktop");
    case BaseDirectory::Document:
      return user_dir("DOCUMENTS", "Documents");
    case BaseDirectory::Download:
      return user_dir("DOWNLOAD", "Downloads");
    case BaseDirectory::Picture:
      return user_dir("PICTURES", "Pictures");
    case BaseDirectory::Public:
      return user_dir("PUBLICSHARE", "Public");
    case BaseDirectory::Template:
      return user_dir("TEMPLATES", "Templates");
    case BaseDirectory::Video:
      return user_dir("VIDEOS", "Videos");
  }
  // Reached only for a value outside the enumerators handled above.
  return Err(std::string("unknown directory"));
}

PathResult Paths::resolve(BaseDirectory dir, const fs::path& relative) const {
  if (relative.is_absolute()) {
    return Err(fmt::format("path {} must be relative to its base directory", relative.string()));
  }
  // lexically_normal turns "a/../b" into "b", so only a ".." that climbs above the base survives
  // it. Both "../x" and "a/../../x" are refused.
  for (const auto& part : relative.lexically_normal()) {
    if (part == "..") {
      return Err(fmt::format("path {} leaves its base directory", relative.string()));
    }
  }
  auto base = resolve(dir);
  if (!base) return base;
  return (*base / relative).lexically_normal();
}

std::map<std::string, fs::path> Paths::variables() const {
  std::map<std::string, fs::path> out;
  for (const auto& n : kNames) {
    // A directory that fails to resolve is left out, and the rest are still returned.
    if (auto p = resolve(n.dir)) out.emplace(std::string(n.variable), *p);
  }
  return out;
}

// Uses the fixed kIdentifier and the process environment.
PathResult resource_dir() { return Paths(kIdentifier).resource_dir(); }

}  // namespace zephyn::paths
