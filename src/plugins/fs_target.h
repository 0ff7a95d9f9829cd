// Internal to the "fs" module: the arguments that name a place, the place located in the
// scope, and the checked opening of what lies there.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "base/result.h"
#include "base/safe_open.h"
#include "manifest/scope.h"
#include "shell/bind.h"
#include "shell/core_modules.h"
#include "shell/ipc.h"
#include "shell/module_error.h"

namespace zephyn::shell {
class App;
}

namespace zephyn::plugins::fs_detail {

// The path argument under `key`, joined onto the base directory named by `options.<base_key>`
// when there is one; else it must be absolute.
Result<std::filesystem::path, std::string> path_arg(shell::App& app, const shell::Invocation& inv,
                                                    const char* key = "path",
                                                    const char* base_key = "baseDir");

// A boolean of the `options` object; false when absent.
bool option(const shell::Invocation& inv, const char* key);

// What a command of the module does at the place it names: reads it, or changes it. Any
// command not known to only read counts as changing.
manifest::ScopeAccess access_of(const shell::Invocation& inv);

// Milliseconds since the epoch of a modification time.
std::int64_t millis(const struct timespec& t);

// {"isDirectory","isFile","isSymlink","mtime","size"}.
nlohmann::json stat_json(const struct stat& st, bool is_symlink, std::optional<std::int64_t> mtime);

// Why an open failed: the system's error, or the opened place lying outside the scope.
struct Refusal {
  std::error_code ec;
  bool outside = false;
};

struct Target;

// The scope a call may reach: the table's for its command, and the module's run-time one as
// far as its entries admit what the call does there.
struct CallScope {
  std::shared_ptr<const manifest::FsScope> scope;
  std::shared_ptr<const manifest::ResolvedScope> resolved;
  manifest::ScopeAccess access = manifest::ScopeAccess::Write;

  // The same scope for a place the call only reads (the source of a copy).
  CallScope reading() const { return {scope, resolved, manifest::ScopeAccess::Read}; }

  // Checks `path` and finds its place (touches the disk: on the blocking pool). With
  // `follow_last` false, a link in the last place is the target itself.
  Result<Target, std::string> locate(const std::filesystem::path& path,
                                     bool follow_last = true) const;
};

// The place a call names, and the check of what was actually opened there. Files are opened
// beneath the scope's root and their real path checked before a byte moves, so a folder
// swapped for a link between the check and the open cannot lead out of the scope.
struct Target {
  std::filesystem::path path;  // as the page named it, for the texts
  manifest::ScopedPath place;
  CallScope scope;  // what the call may reach

  bool admits(const std::filesystem::path& real) const;

  // A descriptor for the place; a link out of the root counts as outside the scope.
  Result<FileDescriptor, Refusal> open(int flags, mode_t mode = 0) const;
  // The folder holding the place, checked with the name it will hold.
  Result<safe_open::ParentFolder, Refusal> open_parent() const;

  static Refusal refusal(const std::error_code& ec);

  // "forbidden path: {}" for a place outside, else the command's own failure text.
  template <class Failure>
  std::string text(const Refusal& r, Failure failure) const {
    return r.outside ? manifest::forbidden_path_text(path) : failure(r.ec);
  }
  // The same as a failure: forbidden for a place outside, else the system's refusal.
  template <class Failure>
  shell::ModuleError error(const Refusal& r, Failure failure) const {
    return r.outside ? shell::ModuleError::forbidden(manifest::forbidden_path_text(path))
                     : shell::ModuleError::io(failure(r.ec));
  }
};

using ScopeOf = std::function<CallScope(const shell::Invocation&)>;

// A place a call names, with the scope of that call; located on the blocking pool, where the
// disk may be touched.
struct Place {
  std::filesystem::path path;
  CallScope scope;

  Result<Target, shell::ModuleError> locate(bool follow_last = true) const;
};

// The place named by argument `Key`, joined onto the base directory `options.<Base>` when there
// is one (path_arg's rule and texts), with the scope of the call made while it is taken.
template <bind::ArgKey Key, bind::ArgKey Base>
struct PlaceSpec {
  using value_type = Place;
  ScopeOf scope_of;

  Result<Place, shell::ModuleError> take(const shell::Call& call) const {
    auto p = path_arg(call.app, call.inv, Key.text, Base.text);
    if (!p) return Err(shell::ModuleError::invalid_argument(std::move(p).error()));
    return Place{std::move(*p), scope_of(call.inv)};
  }
};
template <bind::ArgKey Key = "path", bind::ArgKey Base = "baseDir">
PlaceSpec<Key, Base> place(ScopeOf scope_of) {
  return {std::move(scope_of)};
}

}  // namespace zephyn::plugins::fs_detail
