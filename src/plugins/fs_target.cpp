/*
 * Turns a command's arguments into a place checked against the call's scope, then opens what lies
 * there without leaving it. path_arg and option read the invocation's arguments, and access_of
 * decides whether the command reads or changes the place. CallScope::locate asks the run-time
 * scope for the place with that access. Target::open and open_parent open beneath the scope's root
 * and check the opened descriptor's real path with admits before handing it back. stat_json and
 * millis shape stat results for replies.
 */
#include "plugins/fs_target.h"

#include <fmt/format.h>

#include "shell/app.h"

namespace zephyn::plugins::fs_detail {

namespace fs = std::filesystem;
using nlohmann::json;

// A base directory in the options wins over absoluteness: a relative "a.txt" with baseDir is
// resolved under that directory. Without one the path must be absolute and is normalized
// lexically, so "/x/../y" becomes "/y" without touching the disk.
Result<fs::path, std::string> path_arg(shell::App& app, const shell::Invocation& inv,
                                       const char* key, const char* base_key) {
  auto it = inv.args.find(key);
  if (it == inv.args.end() || !it->is_string()) return Err(inv.arg_error(key, "expected a string"));
  fs::path p = it->get<std::string>();
  auto options = inv.args.find("options");
  if (options != inv.args.end() && options->is_object()) {
    if (auto base = options->find(base_key); base != options->end() && base->is_string()) {
      auto dir = shell::base_directory_from_name(base->get<std::string>());
      if (!dir) return Err(fmt::format("unknown base directory {}", base->dump()));
      return app.path().resolve(*dir, p);
    }
  }
  if (!p.is_absolute())
    return Err(fmt::format("path {} must be absolute or name a base directory", p.string()));
  return p.lexically_normal();
}

bool option(const shell::Invocation& inv, const char* key) {
  auto options = inv.args.find("options");
  if (options == inv.args.end() || !options->is_object()) return false;
  auto it = options->find(key);
  return it != options->end() && it->is_boolean() && it->get<bool>();
}

manifest::ScopeAccess access_of(const shell::Invocation& inv) {
  static constexpr std::string_view kReading[] = {
      "read_file", "read_text_file", "read_text_file_lines", "exists", "read_dir", "stat", "lstat"};
  // Drops everything up to the first '|': "fs|stat" gives "stat". With no '|', find returns npos
  // and npos + 1 wraps to 0, so the whole name is kept.
  const std::string_view command = std::string_view(inv.command).substr(inv.command.find('|') + 1);
  for (std::string_view r : kReading)
    if (command == r) return manifest::ScopeAccess::Read;
  // `open` changes the file only when it asks to write, empty or make it.
  if (command == "open") {
    // Any one of these set to true makes open a change. For example {"read": true, "create": true}
    // counts as Write.
    for (const char* key : {"write", "append", "truncate", "create", "createNew"})
      if (option(inv, key)) return manifest::ScopeAccess::Write;
    return manifest::ScopeAccess::Read;
  }
  return manifest::ScopeAccess::Write;
}

// Milliseconds since the epoch of a modification time.
std::int64_t millis(const struct timespec& t) {
  // For example tv_sec 2 and tv_nsec 500000000 give 2500; any part below a millisecond is dropped.
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

json stat_json(const struct stat& st, bool is_symlink, std::optional<std::int64_t> mtime) {
  // size is 0 for anything that is not a regular file, so a directory's st_size is never reported.
  json out{{"isFile", S_ISREG(st.st_mode)},
           {"isDirectory", S_ISDIR(st.st_mode)},
           {"isSymlink", is_symlink},
           {"size", S_ISREG(st.st_mode) ? static_cast<std::uintmax_t>(st.st_size) : 0}};
  out["mtime"] = mtime ? json(*mtime) : json(nullptr);
  return out;
}

Result<FileDescriptor, Refusal> Target::open(int flags, mode_t mode) const {
  // The real path is checked only after the open, so a link swapped in between locate and open
  // that leads out is still caught. A real path that cannot be read is refused the same way, as
  // outside with no error code.
  auto fd = safe_open::open_beneath(place.root, place.relative, flags, mode);
  if (!fd) return Err(refusal(fd.error()));
  auto real = safe_open::real_path(fd->get());
  if (!real || !admits(*real)) return Err(Refusal{{}, true});
  return std::move(*fd);
}

Result<safe_open::ParentFolder, Refusal> Target::open_parent() const {
  auto parent = safe_open::open_parent_beneath(place.root, place.relative);
  if (!parent) return Err(refusal(parent.error()));
  auto real = safe_open::real_path(parent->folder.get());
  // The folder's real path is checked with the final name appended, so the check covers the entry
  // that will be made there, not only the folder.
  if (!real || !admits(*real / parent->name)) return Err(Refusal{{}, true});
  return std::move(*parent);
}

Refusal Target::refusal(const std::error_code& ec) {
  // Crossing a device or meeting too many link levels is taken as the open leaving the root. text
  // and error then report it as a forbidden path rather than an I/O failure.
  return {ec, ec == std::errc::cross_device_link || ec == std::errc::too_many_symbolic_link_levels};
}

Result<Target, std::string> CallScope::locate(const fs::path& path, bool follow_last) const {
  // The Target keeps the page's own path for its texts, together with a copy of this CallScope for
  // the later admits checks.
  auto place = scope->locate(*resolved, path, follow_last, access);
  if (!place) return Err(place.error());
  return Target{path, std::move(*place), *this};
}

Result<Target, shell::ModuleError> Place::locate(bool follow_last) const {
  auto target = scope.locate(path, follow_last);
  // Every failure to locate is reported as forbidden, whatever the scope's text says.
  if (!target) return Err(shell::ModuleError::forbidden(std::move(target).error()));
  return std::move(*target);
}

bool Target::admits(const fs::path& real) const {
  // Asks the run-time scope with this call's resolved scope and access, so a Read call is judged
  // against read rights only.
  return scope.scope->is_allowed(*scope.resolved, real, scope.access);
}

}  // namespace zephyn::plugins::fs_detail
