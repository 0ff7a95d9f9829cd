#include "plugins/fs_module.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/async_runtime.h"
#include "base/safe_open.h"
#include "shell/app.h"

namespace zephyn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The path argument under `key`, joined onto `options.baseDir` when one is named.
Result<fs::path, std::string> path_arg(shell::App& app, const shell::Invocation& inv,
                                       const char* key = "path") {
  auto it = inv.args.find(key);
  if (it == inv.args.end() || !it->is_string()) return Err(inv.missing_key_text(key));
  fs::path p = it->get<std::string>();
  auto options = inv.args.find("options");
  if (options != inv.args.end() && options->is_object()) {
    if (auto base = options->find("baseDir"); base != options->end() && base->is_string()) {
      auto dir = shell::base_directory_from_name(base->get<std::string>());
      if (!dir) return Err(fmt::format("unknown base directory {}", base->dump()));
      return app.path().resolve(*dir, p);
    }
  }
  if (!p.is_absolute())
    return Err(fmt::format("path {} must be absolute or name a base directory", p.string()));
  return p.lexically_normal();
}

// A file's bytes as the reply's text, an array of numbers written as the tree of values it
// stands for would be: a 16 MiB file made into a tree of 16 million values took seconds and
// many times its size in memory.
std::vector<std::uint8_t> byte_array_text(std::string_view bytes) {
  // Measured first, then written once into a buffer of exactly its size.
  std::size_t size = 2 + (bytes.empty() ? 0 : bytes.size() - 1);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    size += b >= 100 ? 3 : b >= 10 ? 2 : 1;
  }
  std::vector<std::uint8_t> out(size);
  std::size_t at = 0;
  out[at++] = '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out[at++] = ',';
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 100) out[at++] = static_cast<std::uint8_t>('0' + b / 100);
    if (b >= 10) out[at++] = static_cast<std::uint8_t>('0' + b / 10 % 10);
    out[at++] = static_cast<std::uint8_t>('0' + b % 10);
  }
  out[at] = ']';
  return out;
}

bool option(const shell::Invocation& inv, const char* key) {
  auto options = inv.args.find("options");
  if (options == inv.args.end() || !options->is_object()) return false;
  auto it = options->find(key);
  return it != options->end() && it->is_boolean() && it->get<bool>();
}

// Milliseconds since the epoch of a modification time.
std::int64_t millis(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

json stat_json(const struct stat& st, bool is_symlink, std::optional<std::int64_t> mtime) {
  json out{{"isFile", S_ISREG(st.st_mode)},
           {"isDirectory", S_ISDIR(st.st_mode)},
           {"isSymlink", is_symlink},
           {"size", S_ISREG(st.st_mode) ? static_cast<std::uintmax_t>(st.st_size) : 0}};
  out["mtime"] = mtime ? json(*mtime) : json(nullptr);
  return out;
}

// Why an open failed: the system's error, or the opened place lying outside the scope.
struct Refusal {
  std::error_code ec;
  bool outside = false;
};

// The place a call names, and the check of what was actually opened there. Files are opened
// beneath the scope's root and their real path checked before a byte moves, so a folder
// swapped for a link between the check and the open cannot lead out of the scope.
struct Target {
  const fs::path& path;  // as the page named it, for the texts
  manifest::ScopedPath place;
  std::function<bool(const fs::path&)> admits;

  // A descriptor for the place; a link out of the root counts as outside the scope.
  Result<FileDescriptor, Refusal> open(int flags) const {
    auto fd = safe_open::open_beneath(place.root, place.relative, flags);
    if (!fd) return Err(refusal(fd.error()));
    auto real = safe_open::real_path(fd->get());
    if (!real || !admits(*real)) return Err(Refusal{{}, true});
    return std::move(*fd);
  }

  // The folder holding the place, checked with the name it will hold.
  Result<safe_open::ParentFolder, Refusal> open_parent() const {
    auto parent = safe_open::open_parent_beneath(place.root, place.relative);
    if (!parent) return Err(refusal(parent.error()));
    auto real = safe_open::real_path(parent->folder.get());
    if (!real || !admits(*real / parent->name)) return Err(Refusal{{}, true});
    return std::move(*parent);
  }

  static Refusal refusal(const std::error_code& ec) {
    return {ec,
            ec == std::errc::cross_device_link || ec == std::errc::too_many_symbolic_link_levels};
  }

  // "forbidden path: {}" for a place outside, else the command's own failure text.
  template <class Failure>
  std::string text(const Refusal& r, Failure failure) const {
    return r.outside ? manifest::forbidden_path_text(path) : failure(r.ec);
  }
};

}  // namespace

FsModule::FsModule(const manifest::PermissionTable& table) : table_(table) {
  // Each command: resolve the path, check it against the scope and find its place in it, then
  // do the work beneath that place. Locating (it resolves links) and the work touch the disk, so
  // both run on the blocking pool and answer from there: the main thread goes on answering.
  auto located = [this](bool follow_last, auto work) {
    return [this, follow_last, work](shell::App& app, shell::Invocation& inv) {
      auto p = path_arg(app, inv);
      if (!p) return (void)inv.responder.reject(p.error());
      auto resolved = std::make_shared<manifest::ResolvedScope>(
          manifest::resolve_scope(table_, inv.command, inv.window_label, inv.origin.is_local()));
      auto job = [follow_last, work, scope = scope_, resolved, path = std::move(*p),
                  inv = std::move(inv)] {
        auto place = scope->locate(*resolved, path, follow_last);
        if (!place) return (void)inv.responder.reject(place.error());
        const Target target{path, std::move(*place), [scope, resolved](const fs::path& real) {
                              return scope->is_allowed(*resolved, real);
                            }};
        inv.responder.reply(work(inv, target));
      };
      Runtime::shared().post_blocking(std::move(job));
    };
  };
  auto checked = [located](auto work) { return located(true, work); };
  using R = shell::InvokeReply;
  auto read_bytes = [](const Target& t) -> Result<std::string, std::string> {
    const std::string failure = fmt::format("failed to open file at path: {}", t.path.string());
    // Not blocking on open: a FIFO in the scope must not hang the call.
    auto fd = t.open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return Err(t.text(fd.error(), [&](auto&) { return failure; }));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return Err(failure);
    auto bytes = safe_open::read_all(fd->get());
    if (!bytes) return Err(failure);
    return std::move(*bytes);
  };
  auto write_bytes = [](const shell::Invocation& inv, const Target& t,
                        std::string_view bytes) -> R {
    const std::string failure = fmt::format("failed to open file at path: {}", t.path.string());
    auto fixed = [&](auto&) { return failure; };
    auto parent = t.open_parent();
    if (!parent) return Err(t.text(parent.error(), fixed));
    const int mode = O_WRONLY | O_CREAT | (option(inv, "append") ? O_APPEND : O_TRUNC);
    auto fd = safe_open::open_in(parent->folder.get(), parent->name, mode | O_NONBLOCK);
    if (!fd) return Err(t.text(Target::refusal(fd.error()), fixed));
    if (auto written = safe_open::write_all(fd->get(), bytes); !written) return Err(failure);
    return json(nullptr);
  };
  commands_
      .on("read_file", checked([read_bytes](const shell::Invocation&, const Target& t) -> R {
            auto bytes = read_bytes(t);
            if (!bytes) return Err(bytes.error());
            return shell::raw_json(byte_array_text(*bytes));
          }))
      .on("read_text_file", checked([read_bytes](const shell::Invocation&, const Target& t) -> R {
            auto bytes = read_bytes(t);
            if (!bytes) return Err(bytes.error());
            return json(std::move(*bytes));
          }))
      .on("write_text_file",
          checked([write_bytes](const shell::Invocation& inv, const Target& t) -> R {
            auto data = inv.args.find("data");
            if (data == inv.args.end() || !data->is_string())
              return Err(inv.missing_key_text("data"));
            return write_bytes(inv, t, data->get_ref<const std::string&>());
          }))
      .on("write_file", checked([write_bytes](const shell::Invocation& inv, const Target& t) -> R {
            auto data = inv.args.find("data");
            if (data == inv.args.end() || !data->is_array())
              return Err(inv.missing_key_text("data"));
            std::string bytes;
            for (const auto& b : *data) {
              if (!b.is_number_unsigned() || b.get<unsigned>() > 255)
                return Err(std::string("data must be bytes"));
              bytes.push_back(static_cast<char>(b.get<unsigned>()));
            }
            return write_bytes(inv, t, bytes);
          }))
      .on("exists", checked([](const shell::Invocation&, const Target& t) -> R {
            auto fd = t.open(O_PATH);
            if (!fd && fd.error().outside) return Err(manifest::forbidden_path_text(t.path));
            return json(fd.ok());
          }))
      .on("mkdir", checked([](const shell::Invocation& inv, const Target& t) -> R {
            auto failed = [&](const std::error_code& ec) -> R {
              return Err(fmt::format("failed to create directory at path: {}: {}", t.path.string(),
                                     ec.message()));
            };
            if (option(inv, "recursive")) {
              // Every folder is made by name in the one opened before it, never through a link.
              auto made = safe_open::make_folders_beneath(t.place.root, t.place.relative);
              if (!made) return failed(made.error());
              return json(nullptr);
            }
            auto parent = t.open_parent();
            if (!parent) {
              if (parent.error().outside) return Err(manifest::forbidden_path_text(t.path));
              return failed(parent.error().ec);
            }
            if (::mkdirat(parent->folder.get(), parent->name.c_str(), 0777) != 0) {
              const int err = errno;
              struct stat st {};
              // An existing folder is what was asked for.
              if (err != EEXIST ||
                  ::fstatat(parent->folder.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
                      0 ||
                  !S_ISDIR(st.st_mode))
                return failed(std::error_code(err, std::generic_category()));
            }
            return json(nullptr);
          }))
      .on("remove",
          located(false,
                  [](const shell::Invocation& inv, const Target& t) -> R {
                    auto failed = [&](const std::error_code& ec) -> R {
                      return Err(fmt::format("failed to remove path: {}: {}", t.path.string(),
                                             ec.message()));
                    };
                    const bool recursive = option(inv, "recursive");
                    auto parent = t.open_parent();
                    if (!parent) {
                      if (parent.error().outside) return Err(manifest::forbidden_path_text(t.path));
                      if (recursive && parent.error().ec == std::errc::no_such_file_or_directory)
                        return json(nullptr);  // nothing there to remove
                      return failed(parent.error().ec);
                    }
                    const int dir = parent->folder.get();
                    const char* name = parent->name.c_str();
                    if (recursive) {
                      auto removed = safe_open::remove_all_in(dir, parent->name);
                      if (!removed && removed.error() != std::errc::no_such_file_or_directory)
                        return failed(removed.error());
                      return json(nullptr);
                    }
                    if (::unlinkat(dir, name, 0) != 0) {
                      if (errno != EISDIR || ::unlinkat(dir, name, AT_REMOVEDIR) != 0)
                        return failed(std::error_code(errno, std::generic_category()));
                    }
                    return json(nullptr);
                  }))
      .on("read_dir", checked([](const shell::Invocation&, const Target& t) -> R {
            auto failure = [&](const std::error_code& ec) {
              return fmt::format("failed to read directory at path: {}: {}", t.path.string(),
                                 ec.message());
            };
            auto fd = t.open(O_RDONLY | O_DIRECTORY);
            if (!fd) return Err(t.text(fd.error(), failure));
            DIR* listing = ::fdopendir(fd->get());
            if (listing == nullptr)
              return Err(failure(std::error_code(errno, std::generic_category())));
            fd->release();  // the listing owns it now
            // The reply's text is written here on the pool thread, entry by entry, the way
            // the tree of objects it stands for would be written (keys in byte order): a
            // folder of 200,000 files is then one string, never a tree of a million nodes.
            std::string out = "[";
            while (const dirent* e = ::readdir(listing)) {
              const std::string_view name = e->d_name;
              if (name == "." || name == "..") continue;
              struct stat own {
              }, target{};
              const int at = ::dirfd(listing);
              const bool link =
                  ::fstatat(at, e->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
              // Folder or file as the entry leads to, the way a listing reports links.
              const bool seen = ::fstatat(at, e->d_name, &target, 0) == 0;
              auto flag = [](bool b) { return b ? "true" : "false"; };
              if (out.size() > 1) out += ',';
              out += "{\"isDirectory\":";
              out += flag(seen && S_ISDIR(target.st_mode));
              out += ",\"isFile\":";
              out += flag(seen && S_ISREG(target.st_mode));
              out += ",\"isSymlink\":";
              out += flag(link);
              out += ",\"name\":";
              out += shell::write_json(json(name));
              out += '}';
            }
            ::closedir(listing);
            out += ']';
            return shell::raw_json(std::move(out));
          }))
      .on("stat", checked([this](const shell::Invocation& inv, const Target& t) -> R {
            const std::string failure =
                fmt::format("failed to get metadata of path: {}", t.path.string());
            auto fd = t.open(O_PATH);
            if (!fd) return Err(t.text(fd.error(), [&](auto&) { return failure; }));
            struct stat st {};
            if (::fstat(fd->get(), &st) != 0) return Err(failure);
            // Whether the name itself is a link: looked up in its own folder, not followed.
            bool link = false;
            auto resolved = manifest::resolve_scope(table_, inv.command, inv.window_label,
                                                    inv.origin.is_local());
            if (auto own = scope_->locate(resolved, t.path, false)) {
              if (auto parent = safe_open::open_parent_beneath(own->root, own->relative)) {
                struct stat ls {};
                link = ::fstatat(parent->folder.get(), parent->name.c_str(), &ls,
                                 AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISLNK(ls.st_mode);
              }
            }
            return stat_json(st, link, millis(st.st_mtim));
          }))
      .on("lstat", located(false, [](const shell::Invocation&, const Target& t) -> R {
            const std::string failure =
                fmt::format("failed to get metadata of path: {}", t.path.string());
            auto parent = t.open_parent();
            if (!parent) return Err(t.text(parent.error(), [&](auto&) { return failure; }));
            struct stat own {
            }, target{};
            if (::fstatat(parent->folder.get(), parent->name.c_str(), &own, AT_SYMLINK_NOFOLLOW) !=
                0)
              return Err(failure);
            // The modification time is the one the entry leads to, as it always was.
            std::optional<std::int64_t> mtime;
            if (::fstatat(parent->folder.get(), parent->name.c_str(), &target, 0) == 0)
              mtime = millis(target.st_mtim);
            return stat_json(own, S_ISLNK(own.st_mode), mtime);
          }));
}

Result<void, std::string> FsModule::init(shell::ModuleContext& ctx) {
  scope_ = std::make_shared<manifest::FsScope>(ctx.app().path().variables());
  return {};
}

void FsModule::invoke(shell::App& app, shell::Invocation& inv, std::string_view command) {
  commands_.invoke(app, inv, command);
}

}  // namespace zephyn
