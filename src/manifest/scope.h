// Scope matchers of the file-system, HTTP and opener modules: which paths and URLs a call that
// the permission table let through may reach, and the texts with which they refuse the rest.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "manifest/permissions.h"

namespace zephyn::manifest {

// Base directories by scope variable ("$APPDATA" -> ~/.local/share/com.zephyn.pc), the form in
// which the shell's Paths::variables() lists them. A variable that is missing admits nothing.
using BaseDirectories = std::map<std::string, std::filesystem::path>;

// The variables a path pattern may begin with ("$AUDIO", "$CACHE", ..., "$TEMPLATE").
std::span<const std::string_view> base_directory_variables();

// The thirteen path patterns of the file-system scopes, in stored order ("$APPCONFIG/**", ...).
std::span<const std::string_view> path_scope_patterns();

// Whether `path` (absolute) is admitted by one path pattern. "**" is any number of components
// (at least one: the base directory itself is not below itself), "*" and "?" stay inside one
// component. The path is normalised first and symbolic links are followed where they exist,
// so ".." or a link cannot lead out of a base directory.
bool path_pattern_matches(std::string_view pattern, const std::filesystem::path& path,
                          const BaseDirectories& dirs);

// Whether `path` lies inside the thirteen file-system patterns.
bool fs_scope_allows(const std::filesystem::path& path, const BaseDirectories& dirs);

// Where an admitted path lies: the folder its admitting pattern or entry starts from
// (canonical), and the path below it. Files are opened beneath `root` (base/safe_open.h), never
// by the whole name, so a folder swapped for a link after the check cannot lead elsewhere.
struct ScopedPath {
  std::filesystem::path root;
  std::filesystem::path relative;  // never empty, never climbing out
};

// The place of `path` in the thirteen file-system patterns; nullopt when none admits it.
std::optional<ScopedPath> locate_in_fs_scope(const std::filesystem::path& path,
                                             const BaseDirectories& dirs);

// The local-file scheme serves only paths inside the file-system patterns, not the whole disk.
inline bool local_file_allowed(const std::filesystem::path& path, const BaseDirectories& dirs) {
  return fs_scope_allows(path, dirs);
}

// Allow/deny over the "path" entries of a resolved scope: some allow entry admits the path and
// no deny entry does.
bool path_scope_allows(const ResolvedScope& scope, const std::filesystem::path& path,
                       const BaseDirectories& dirs);

// URL patterns: the scheme is compared without letter case; "*" and "**" match any run of
// characters. Text that is not an absolute URL matches nothing.
bool url_pattern_matches(std::string_view pattern, std::string_view url);
bool url_scope_allows(const ResolvedScope& scope, std::string_view url);

// The HTTP module's scope ("http" and "https" URLs, with or without a port).
bool http_scope_allows(std::string_view url);
// The opener's URL scope: its global scope and the scope of "open_url".
bool opener_scope_allows(std::string_view url);

// Whether `url` is a mailto: address whose query names a file to attach ("attach" or
// "attachment", in any letter case or percent-encoding): the mail program would send it.
bool mailto_attaches_file(std::string_view url);

// Refusal texts.
std::string forbidden_path_text(const std::filesystem::path& path);  // "forbidden path: {}"
std::string url_not_allowed_text(
    std::string_view url);  // "url not allowed on the configured scope: {}"
// "Not allowed to open url {}{}" / "... path {}{}": the target, then " with <program>" when
// the caller named a program to open it with.
std::string open_url_refused_text(std::string_view url, std::string_view with = {});
std::string open_path_refused_text(std::string_view path, std::string_view with = {});

// Checks for the modules, with the scope the table resolves for the calling command.
Result<void, std::string> check_http_url(const ResolvedScope& scope, std::string_view url);
Result<void, std::string> check_open_url(const ResolvedScope& scope, std::string_view url,
                                         std::string_view with = {});
Result<void, std::string> check_open_path(const ResolvedScope& scope,
                                          const std::filesystem::path& path,
                                          const BaseDirectories& dirs, std::string_view with = {});

// What a call does at a place: only reads it (reads, listings, metadata), or changes it
// (writes, creates, truncates, removes, renames).
enum class ScopeAccess { Read, Write };

// The file-system module's scope: the command's resolved scope plus what the program adds at
// run time (the setup hook adds the `configuration` folder, not recursively; a dialog adds what
// the user picks). Each run-time entry admits reads only, or reads and changes. Thread-safe.
class FsScope {
 public:
  explicit FsScope(BaseDirectories dirs);

  // Admits the directory itself and its direct entries, or everything below it when recursive.
  // A relative directory is taken relative to the current working directory.
  Result<void, std::string> allow_directory(const std::filesystem::path& dir, bool recursive,
                                            ScopeAccess access);
  Result<void, std::string> allow_file(const std::filesystem::path& file, ScopeAccess access);

  // Whether a call that needs `need` may reach `path`: the command's scope admits it, or a
  // run-time entry that grants `need` does.
  bool is_allowed(const ResolvedScope& command_scope, const std::filesystem::path& path,
                  ScopeAccess need = ScopeAccess::Read) const;
  // ok, or "forbidden path: {}".
  Result<void, std::string> check(const ResolvedScope& command_scope,
                                  const std::filesystem::path& path,
                                  ScopeAccess need = ScopeAccess::Read) const;

  // check(), then the place of the path for opening beneath its root. With `follow_last`
  // false the last component is located as written (a link itself, for lstat and remove).
  Result<ScopedPath, std::string> locate(const ResolvedScope& command_scope,
                                         const std::filesystem::path& path, bool follow_last,
                                         ScopeAccess need) const;

  const BaseDirectories& directories() const { return dirs_; }

 private:
  struct Entry {
    std::filesystem::path path;  // canonical form
    bool directory = false;
    bool recursive = false;
    ScopeAccess access = ScopeAccess::Read;
  };
  bool runtime_allows(const std::filesystem::path& canonical, ScopeAccess need) const;
  std::optional<std::filesystem::path> runtime_root(const std::filesystem::path& canonical,
                                                    ScopeAccess need) const;

  BaseDirectories dirs_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace zephyn::manifest
