/*
 * Decides whether file-system paths and URLs fall inside the scopes that grants and run-time
 * additions admit, and builds the refusal texts the modules return. Path checks bring a path to a
 * canonical absolute form. They then compare it component by component with patterns whose first
 * component is a base-directory variable or the root, where "**" spans any number of components.
 * URL checks lower-case the scheme of both pattern and URL and glob the rest. FsScope keeps
 * run-time entries under a mutex, and its checks consult deny entries before allow entries and
 * those run-time entries.
 */
#include "manifest/scope.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <optional>
#include <string>

#include "manifest/glob.h"

namespace zephyn::manifest {
namespace fs = std::filesystem;
namespace {

// Only these names count as a leading variable in a path pattern. Any other first component makes
// pattern_base refuse the pattern unless the pattern starts with '/'.
constexpr std::string_view kVariables[] = {
    "$AUDIO",     "$CACHE",   "$CONFIG",       "$DATA",     "$LOCALDATA", "$DOCUMENT",
    "$DOWNLOAD",  "$PICTURE", "$PUBLIC",       "$VIDEO",    "$RESOURCE",  "$TEMP",
    "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG",    "$DESKTOP",
    "$EXE",       "$HOME",    "$FONT",         "$RUNTIME",  "$TEMPLATE",
};

// The fixed file-system scope of fs_scope_allows and locate_in_fs_scope, tried in this order. The
// first pattern that admits a path decides its base.
constexpr std::string_view kPathPatterns[] = {
    "$APPCONFIG/**", "$APPDATA/**", "$APPLOCALDATA/**", "$APPCACHE/**", "$APPLOG/**",
    "$RESOURCE/**",  "$TEMP/**",    "$DOWNLOAD/**",     "$DOCUMENT/**", "$PICTURE/**",
    "$VIDEO/**",     "$MUSIC/**",   "$PUBLIC/**",
};

// Absolute, with "." and ".." resolved and symbolic links followed as far as the path exists.
// nullopt for a relative or empty path: scopes only ever admit absolute paths.
std::optional<fs::path> canonical_form(const fs::path& p) {
  if (p.empty() || !p.is_absolute()) return std::nullopt;
  std::error_code ec;
  // weakly_canonical resolves links only through the leading part that exists. On error the path
  // is kept as given and is only normalised lexically.
  fs::path c = fs::weakly_canonical(p, ec);
  if (ec) c = p;
  c = c.lexically_normal();
  // "/a/b/" and "/a/b" are the same place.
  if (!c.has_filename() && c.has_relative_path()) c = c.parent_path();
  return c;
}

// As canonical_form, a relative path taken from the current working directory.
std::optional<fs::path> absolute_form(const fs::path& p) {
  if (p.empty()) return std::nullopt;
  std::error_code ec;
  // A relative path is resolved against the working directory current at the call, so the same
  // input can name different places over a run.
  fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
  if (ec) return std::nullopt;
  return canonical_form(abs);
}

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  // relative_path drops the root, so "/a/b/" gives ["a", "b"]; the empty element left by a
  // trailing separator is skipped.
  for (const auto& part : p.relative_path())
    if (!part.empty()) out.push_back(part.string());
  return out;
}

// Component lists, "**" standing for any number of components.
bool components_match(const std::vector<std::string>& pat, size_t pi,
                      const std::vector<std::string>& s, size_t si) {
  if (pi == pat.size()) return si == s.size();
  // "**" tries every split point from si to the end, so it stands for zero or more path
  // components. Any other component must glob-match exactly one.
  if (pat[pi] == "**") {
    for (size_t k = si; k <= s.size(); ++k)
      if (components_match(pat, pi + 1, s, k)) return true;
    return false;
  }
  return si < s.size() && glob_matches(pat[pi], s[si]) && components_match(pat, pi + 1, s, si + 1);
}

std::optional<fs::path> base_directory(std::string_view variable, const BaseDirectories& dirs) {
  // The variable is looked up as written ("$APPDATA") and then without its dollar sign
  // ("APPDATA"), so the map may use either form as its key.
  if (auto it = dirs.find(std::string(variable)); it != dirs.end()) return it->second;
  if (auto it = dirs.find(std::string(variable.substr(1))); it != dirs.end()) return it->second;
  return std::nullopt;
}

// A pattern's base folder (canonical) and the part of the pattern below it.
std::optional<std::pair<fs::path, std::string_view>> pattern_base(std::string_view pattern,
                                                                  const BaseDirectories& dirs) {
  // A known "$VARIABLE" as the first component, else the pattern as written.
  std::string_view first = pattern.substr(0, pattern.find('/'));
  if (std::find(std::begin(kVariables), std::end(kVariables), first) != std::end(kVariables)) {
    auto dir = base_directory(first, dirs);
    if (!dir) return std::nullopt;
    auto c = canonical_form(*dir);
    if (!c) return std::nullopt;
    return std::pair{
        *c, first.size() < pattern.size() ? pattern.substr(first.size() + 1) : std::string_view{}};
  }
  if (pattern.starts_with('/')) return std::pair{fs::path("/"), pattern.substr(1)};
  return std::nullopt;  // a relative pattern ("$MUSIC/**") never names an absolute path
}

bool matches_canonical(std::string_view pattern, const fs::path& path,
                       const BaseDirectories& dirs) {
  auto found = pattern_base(pattern, dirs);
  if (!found) return false;
  const fs::path& base = found->first;
  const std::string_view rest = found->second;
  // The base is compared literally, so a glob character in a folder name means itself.
  auto base_parts = components(base);
  auto path_parts = components(path);
  if (path_parts.size() <= base_parts.size()) return false;  // the base is not below itself
  if (!std::equal(base_parts.begin(), base_parts.end(), path_parts.begin())) return false;
  std::vector<std::string> below(
      path_parts.begin() + static_cast<std::ptrdiff_t>(base_parts.size()), path_parts.end());
  std::vector<std::string> pat;
  // The rest is split at '/' and empty pieces are dropped, so "a//b" reads as ["a", "b"]. An empty
  // rest gives no pattern components, and because the path lies strictly below the base, it never
  // matches.
  for (size_t pos = 0; pos <= rest.size();) {
    auto slash = rest.find('/', pos);
    if (slash == std::string_view::npos) slash = rest.size();
    if (slash > pos) pat.emplace_back(rest.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return components_match(pat, 0, below, 0);
}

// The returned view points into the entry's JSON string and is valid only while that entry lives.
// Entries that are not objects, or whose value is not a string, count as absent.
std::optional<std::string_view> entry_text(const nlohmann::json& entry, const char* kind) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(kind);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// The base folder of the first entry that admits `canonical`.
std::optional<fs::path> admitting_base(const std::vector<nlohmann::json>& entries,
                                       const fs::path& canonical, const BaseDirectories& dirs) {
  for (const auto& e : entries) {
    auto p = entry_text(e, "path");
    if (!p || !matches_canonical(*p, canonical, dirs)) continue;
    // pattern_base is called again only to recover the base folder. It succeeds here, because
    // matches_canonical has just succeeded with the same pattern.
    if (auto base = pattern_base(*p, dirs)) return base->first;
  }
  return std::nullopt;
}

std::optional<ScopedPath> place_below(const fs::path& root, const fs::path& canonical) {
  // lexically_relative does not touch the disk. A result starting with ".." means canonical lies
  // outside root, and an empty one means no relative form exists; both are refused.
  fs::path relative = canonical.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return ScopedPath{root, std::move(relative)};
}

// The canonical form of the folder holding `path`, with `path`'s own last component kept as
// written: the place of a link itself rather than of what it points to.
std::optional<fs::path> canonical_parent_form(const fs::path& path) {
  if (path.empty() || !path.is_absolute()) return std::nullopt;
  fs::path p = path.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return canonical_form(p);
  // Only the parent is resolved, so a link in last position keeps its own location: "/d/link"
  // stays ".../link" instead of becoming its target.
  auto parent = canonical_form(p.parent_path());
  if (!parent) return std::nullopt;
  return *parent / name;
}

bool any_path_entry(const std::vector<nlohmann::json>& entries, const fs::path& canonical,
                    const BaseDirectories& dirs) {
  for (const auto& e : entries)
    if (auto p = entry_text(e, "path"); p && matches_canonical(*p, canonical, dirs)) return true;
  return false;
}

bool path_allowed(const ResolvedScope& scope, const fs::path& canonical,
                  const BaseDirectories& dirs) {
  // A path is admitted only when some allow entry matches it and no deny entry does, so an empty
  // allow list admits nothing.
  return any_path_entry(scope.allow, canonical, dirs) &&
         !any_path_entry(scope.deny, canonical, dirs);
}

// The text with everything before its first colon lower-cased (schemes compare without
// case); nullopt when it has no colon.
std::optional<std::string> scheme_lowered(std::string_view text) {
  std::string out(text);
  auto colon = out.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::transform(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(colon), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The URL with its scheme lower-cased, or nullopt when the text is not an absolute URL.
std::optional<std::string> normalized_url(std::string_view url) {
  // parse_uri needs a scheme, so relative references such as "/x" or "host/x" are rejected before
  // any pattern is tried.
  if (!boost::urls::parse_uri(url)) return std::nullopt;
  return scheme_lowered(url);
}

bool url_glob(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;  // "**" is the same as "*"
      star = pi;
      mark = si;
    } else if (pi < p.size() && p[pi] == s[si]) {
      ++pi, ++si;
    } else if (star != std::string_view::npos) {
      pi = star;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool any_url_entry(const std::vector<nlohmann::json>& entries, std::string_view url) {
  for (const auto& e : entries)
    if (auto p = entry_text(e, "url"); p && url_pattern_matches(*p, url)) return true;
  return false;
}

const ResolvedScope& scope_of(std::string_view key) {
  // Every grant of this table is for every window, so the window label does not matter.
  static const ResolvedScope http =
      resolve_scope(permission_table(), "plugin:http|fetch", "", true);
  static const ResolvedScope opener =
      resolve_scope(permission_table(), "plugin:opener|open_url", "", true);
  return key == "http" ? http : opener;
}

std::string display(const fs::path& p) { return p.string(); }

}  // namespace

std::span<const std::string_view> base_directory_variables() { return kVariables; }
std::span<const std::string_view> path_scope_patterns() { return kPathPatterns; }

bool path_pattern_matches(std::string_view pattern, const fs::path& path,
                          const BaseDirectories& dirs) {
  auto c = canonical_form(path);
  return c && matches_canonical(pattern, *c, dirs);
}

// Returns the base of the first fixed pattern that admits the path, together with the path
// relative to that base. It gives nullopt for relative paths and for paths no pattern admits.
std::optional<ScopedPath> locate_in_fs_scope(const fs::path& path, const BaseDirectories& dirs) {
  auto c = canonical_form(path);
  if (!c) return std::nullopt;
  for (auto p : kPathPatterns) {
    if (!matches_canonical(p, *c, dirs)) continue;
    if (auto base = pattern_base(p, dirs)) return place_below(base->first, *c);
  }
  return std::nullopt;
}

bool fs_scope_allows(const fs::path& path, const BaseDirectories& dirs) {
  auto c = canonical_form(path);
  if (!c) return false;
  for (auto p : kPathPatterns)
    if (matches_canonical(p, *c, dirs)) return true;
  return false;
}

bool path_scope_allows(const ResolvedScope& scope, const fs::path& path,
                       const BaseDirectories& dirs) {
  auto c = canonical_form(path);
  return c && path_allowed(scope, *c, dirs);
}

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  auto u = normalized_url(url);
  if (!u) return false;
  // The pattern gets the same scheme lower-casing as the URL, and a pattern without a colon
  // matches nothing.
  auto p = scheme_lowered(pattern);
  return p && url_glob(*p, *u);
}

bool url_scope_allows(const ResolvedScope& scope, std::string_view url) {
  return any_url_entry(scope.allow, url) && !any_url_entry(scope.deny, url);
}

bool http_scope_allows(std::string_view url) { return url_scope_allows(scope_of("http"), url); }
bool opener_scope_allows(std::string_view url) { return url_scope_allows(scope_of("opener"), url); }

std::string forbidden_path_text(const fs::path& path) {
  return fmt::format("forbidden path: {}", display(path));
}
std::string url_not_allowed_text(std::string_view url) {
  return fmt::format("url not allowed on the configured scope: {}", url);
}
std::string open_url_refused_text(std::string_view url, std::string_view with) {
  return fmt::format("Not allowed to open url {}{}", url,
                     with.empty() ? std::string() : fmt::format(" with {}", with));
}
std::string open_path_refused_text(std::string_view path, std::string_view with) {
  return fmt::format("Not allowed to open path {}{}", path,
                     with.empty() ? std::string() : fmt::format(" with {}", with));
}

Result<void, std::string> check_http_url(const ResolvedScope& scope, std::string_view url) {
  if (!url_scope_allows(scope, url)) return Err(url_not_allowed_text(url));
  return {};
}

// Reads each '&'-separated query parameter up to any '#', by its name before '='. For example,
// "mailto:a@b?%41ttach%20=x" decodes to "Attach ", which is lower-cased and trimmed to "attach",
// so the result is true.
bool mailto_attaches_file(std::string_view url) {
  auto lowered = scheme_lowered(url);
  if (!lowered || !lowered->starts_with("mailto:")) return false;
  const std::size_t query = url.find('?');
  if (query == std::string_view::npos) return false;
  std::string_view rest = url.substr(query + 1);
  rest = rest.substr(0, rest.find('#'));
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view param = rest.substr(0, amp);
    // The name as the mail program reads it: percent-decoded, in any letter case.
    std::string name;
    const std::string_view raw = param.substr(0, param.find('='));
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      // A '%' is decoded only when two hex digits follow it; otherwise it is kept as a literal
      // character.
      if (c == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        c = static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      }
      name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (name == "attach" || name == "attachment") return true;
    if (amp == std::string_view::npos) return false;
    rest.remove_prefix(amp + 1);
  }
}

Result<void, std::string> check_open_url(const ResolvedScope& scope, std::string_view url,
                                         std::string_view with) {
  // No scope entry names a program, so a page may not pick the program that gets launched;
  // nor may it have the mail program attach a private file to a message.
  if (!with.empty() || !url_scope_allows(scope, url) || mailto_attaches_file(url))
    return Err(open_url_refused_text(url, with));
  return {};
}

Result<void, std::string> check_open_path(const ResolvedScope& scope, const fs::path& path,
                                          const BaseDirectories& dirs, std::string_view with) {
  // A non-empty `with` refuses the call outright, and the refusal text shows the path as given,
  // not its canonical form.
  if (!with.empty() || !path_scope_allows(scope, path, dirs))
    return Err(open_path_refused_text(display(path), with));
  return {};
}

FsScope::FsScope(BaseDirectories dirs) : dirs_(std::move(dirs)) {}

Result<void, std::string> FsScope::allow_directory(const fs::path& dir, bool recursive,
                                                   ScopeAccess access) {
  // The path is resolved before the lock is taken. The stored form is canonical, so runtime_root
  // can compare it component by component.
  auto c = absolute_form(dir);
  if (!c) return Err(fmt::format("cannot resolve directory {}", display(dir)));
  std::lock_guard lock(mu_);
  entries_.push_back({*c, true, recursive, access});
  return {};
}

Result<void, std::string> FsScope::allow_file(const fs::path& file, ScopeAccess access) {
  auto c = absolute_form(file);
  if (!c) return Err(fmt::format("cannot resolve file {}", display(file)));
  std::lock_guard lock(mu_);
  entries_.push_back({*c, false, false, access});
  return {};
}

bool FsScope::runtime_allows(const fs::path& canonical, ScopeAccess need) const {
  return runtime_root(canonical, need).has_value();
}

bool FsScope::is_allowed(const ResolvedScope& command_scope, const fs::path& path,
                         ScopeAccess need) const {
  auto c = canonical_form(path);
  if (!c) return false;
  // A deny entry of the command's scope wins over everything added at run time.
  if (any_path_entry(command_scope.deny, *c, dirs_)) return false;
  return any_path_entry(command_scope.allow, *c, dirs_) || runtime_allows(*c, need);
}

// Scans entries_ under mu_ in insertion order and returns the root of the first entry that admits
// the path. The target's components are computed before the lock is taken.
std::optional<fs::path> FsScope::runtime_root(const fs::path& canonical, ScopeAccess need) const {
  auto target = components(canonical);
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    // A read-only entry admits nothing that changes what lies there.
    if (need == ScopeAccess::Write && e.access != ScopeAccess::Write) continue;
    auto base = components(e.path);
    if (target.size() < base.size() || !std::equal(base.begin(), base.end(), target.begin()))
      continue;
    // depth counts the components below the entry: 0 is the entry itself and 1 a direct child.
    // With a non-recursive directory /d, /d/a is admitted with root /d and /d/a/b is skipped. The
    // entry itself gets its parent as root, so that place_below leaves a non-empty relative part.
    size_t depth = target.size() - base.size();
    if (depth == 0 || (e.directory && (e.recursive || depth == 1)))
      return e.directory && depth > 0 ? e.path : e.path.parent_path();
  }
  return std::nullopt;
}

Result<ScopedPath, std::string> FsScope::locate(const ResolvedScope& command_scope,
                                                const fs::path& path, bool follow_last,
                                                ScopeAccess need) const {
  if (!is_allowed(command_scope, path, need)) return Err(forbidden_path_text(path));
  // Admission was checked on the fully resolved path. The located form is recomputed with or
  // without following the last link, and that form must also match no deny entry and lie below a
  // command allow base or a run-time root.
  auto c = follow_last ? canonical_form(path) : canonical_parent_form(path);
  if (c && !any_path_entry(command_scope.deny, *c, dirs_)) {
    // Command scope bases come before run-time roots, so a path admitted by both is reported
    // relative to the command scope's base folder.
    std::optional<fs::path> root = admitting_base(command_scope.allow, *c, dirs_);
    if (!root) root = runtime_root(*c, need);
    if (root)
      if (auto located = place_below(*root, *c)) return std::move(*located);
  }
  return Err(forbidden_path_text(path));
}

Result<void, std::string> FsScope::check(const ResolvedScope& command_scope, const fs::path& path,
                                         ScopeAccess need) const {
  if (!is_allowed(command_scope, path, need)) return Err(forbidden_path_text(path));
  return {};
}

}  // namespace zephyn::manifest
