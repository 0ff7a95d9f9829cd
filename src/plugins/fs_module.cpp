#include "plugins/fs_module.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/async_runtime.h"
#include "base/safe_open.h"
#include "plugins/fs_handles.h"
#include "plugins/fs_target.h"
#include "shell/app.h"
#include "shell/byte_array.h"

namespace zephyn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using plugins::fs_detail::CallScope;
using plugins::fs_detail::kMaxReadBytes;
using plugins::fs_detail::millis;
using plugins::fs_detail::option;
using plugins::fs_detail::path_arg;
using plugins::fs_detail::stat_json;
using plugins::fs_detail::Target;

std::error_code errno_code(int err = errno) { return {err, std::generic_category()}; }

// Copies the rest of `from` to `to`: in the kernel where it can, else through a buffer.
std::error_code copy_contents(int from, int to) {
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return errno_code();
    break;
  }
  std::vector<char> buf(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_code();
    if (n == 0) return {};
    if (auto w =
            safe_open::write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(n)));
        !w)
      return w.error();
  }
}

// The optional `len` argument: a byte count, 0 when absent.
Result<std::uint64_t, std::string> length_arg(const shell::Invocation& inv) {
  auto it = inv.args.find("len");
  if (it == inv.args.end() || it->is_null()) return std::uint64_t{0};
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0)
    return Err(
        fmt::format("invalid args `len` for command `{}`: expected a byte count", inv.command));
  return it->get<std::uint64_t>();
}

// Up to kMaxReadBytes + 1 bytes from `fd` into `out`: the one byte past the cap shows that the
// file holds more than a whole read returns. `expected` sizes the first buffer.
template <class Bytes>
Result<void, std::error_code> read_at_most(int fd, std::size_t expected, Bytes& out) {
  const std::size_t limit = kMaxReadBytes + 1;
  std::size_t room = std::min(limit, std::max(expected + 1, std::size_t{64} << 10));
  out.resize(room);
  std::size_t got = 0;
  while (got < limit) {
    if (got == room) {
      room = std::min(limit, room * 2);
      out.resize(room);
    }
    const ssize_t n = ::read(fd, out.data() + got, room - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      return Err(errno_code());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return {};
}

}  // namespace

std::string whole_read_too_large_text(std::uint64_t size) {
  return fmt::format(
      "file is {} bytes, more than the {} bytes a whole read returns; read it in parts with open "
      "and read",
      size, plugins::fs_detail::kMaxReadBytes);
}

CallScope FsModule::call_scope(const shell::Invocation& inv) const {
  return {scope_,
          std::make_shared<manifest::ResolvedScope>(manifest::resolve_scope(
              table_, inv.command, inv.window_label, inv.origin.is_local())),
          plugins::fs_detail::access_of(inv)};
}

FsModule::FsModule(const manifest::PermissionTable& table) : table_(table) {
  // Each command: resolve the path, check it against the scope and find its place in it, then
  // do the work beneath that place. Locating (it resolves links) and the work touch the disk, so
  // both run on the blocking pool and answer from there: the main thread goes on answering.
  auto located = [this](bool follow_last, auto work) {
    return [this, follow_last, work](shell::App& app, shell::Invocation& inv) {
      auto p = path_arg(app, inv);
      if (!p) return (void)inv.responder.reject(p.error());
      auto job = [follow_last, work, scope = call_scope(inv), path = std::move(*p),
                  inv = std::move(inv)] {
        auto target = scope.locate(path, follow_last);
        if (!target) return (void)inv.responder.reject(target.error());
        inv.responder.reply(work(inv, *target));
      };
      app.runtime().post_blocking(std::move(job));
    };
  };
  // The same for commands that name two places, each under its own keys.
  // The first place is only read when `from_read` (a copy's source), else changed too.
  auto located_pair = [this](bool follow_last, bool from_read, const char* from_key,
                             const char* from_base, const char* to_key, const char* to_base,
                             auto work) {
    return [=, this](shell::App& app, shell::Invocation& inv) {
      auto from = path_arg(app, inv, from_key, from_base);
      if (!from) return (void)inv.responder.reject(from.error());
      auto to = path_arg(app, inv, to_key, to_base);
      if (!to) return (void)inv.responder.reject(to.error());
      auto job = [follow_last, from_read, work, scope = call_scope(inv), from = std::move(*from),
                  to = std::move(*to), inv = std::move(inv)] {
        auto source = (from_read ? scope.reading() : scope).locate(from, follow_last);
        if (!source) return (void)inv.responder.reject(source.error());
        auto target = scope.locate(to, false);
        if (!target) return (void)inv.responder.reject(target.error());
        inv.responder.reply(work(inv, *source, *target));
      };
      app.runtime().post_blocking(std::move(job));
    };
  };
  auto checked = [located](auto work) { return located(true, work); };
  using R = shell::InvokeReply;
  // The whole file, at most kMaxReadBytes of it: a larger one is refused before a byte is
  // read, and one that grows past that while it is read is refused when it does.
  auto read_bytes = []<class Bytes>(const Target& t, Bytes& out) -> Result<void, std::string> {
    const std::string failure = fmt::format("failed to open file at path: {}", t.path.string());
    // Not blocking on open: a FIFO in the scope must not hang the call.
    auto fd = t.open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return Err(t.text(fd.error(), [&](auto&) { return failure; }));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return Err(failure);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxReadBytes) return Err(whole_read_too_large_text(size));
    auto read = read_at_most(fd->get(), static_cast<std::size_t>(size), out);
    if (!read) return Err(failure);
    if (out.size() > kMaxReadBytes) {
      struct stat now {};
      const auto grown =
          ::fstat(fd->get(), &now) == 0
              ? std::max<std::uint64_t>(static_cast<std::uint64_t>(now.st_size), out.size())
              : out.size();
      return Err(whole_read_too_large_text(grown));
    }
    return {};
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
            std::vector<std::uint8_t> bytes;
            if (auto read = read_bytes(t, bytes); !read) return Err(read.error());
            return shell::byte_reply(std::move(bytes));
          }))
      .on("read_text_file", checked([read_bytes](const shell::Invocation&, const Target& t) -> R {
            std::string bytes;
            if (auto read = read_bytes(t, bytes); !read) return Err(read.error());
            // The reply's text is written here on the pool thread, not by whoever sends it.
            std::string out;
            out.reserve(bytes.size() + 2);
            shell::append_json_string(out, bytes);
            return shell::raw_json(std::move(out));
          }))
      .on("write_text_file",
          checked([write_bytes](const shell::Invocation& inv, const Target& t) -> R {
            auto data = inv.args.find("data");
            if (data == inv.args.end() || !data->is_string())
              return Err(inv.arg_error("data", "expected a string"));
            return write_bytes(inv, t, data->get_ref<const std::string&>());
          }))
      .on("write_file", checked([write_bytes](const shell::Invocation& inv, const Target& t) -> R {
            auto data = inv.args.find("data");
            if (data == inv.args.end() || !data->is_array())
              return Err(inv.arg_error("data", "expected an array of bytes"));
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
      .on("stat", checked([](const shell::Invocation&, const Target& t) -> R {
            const std::string failure =
                fmt::format("failed to get metadata of path: {}", t.path.string());
            auto fd = t.open(O_PATH);
            if (!fd) return Err(t.text(fd.error(), [&](auto&) { return failure; }));
            struct stat st {};
            if (::fstat(fd->get(), &st) != 0) return Err(failure);
            // Whether the name itself is a link: looked up in its own folder, not followed.
            bool link = false;
            if (auto own =
                    t.scope.scope->locate(*t.scope.resolved, t.path, false, t.scope.access)) {
              if (auto parent = safe_open::open_parent_beneath(own->root, own->relative)) {
                struct stat ls {};
                link = ::fstatat(parent->folder.get(), parent->name.c_str(), &ls,
                                 AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISLNK(ls.st_mode);
              }
            }
            return stat_json(st, link, millis(st.st_mtim));
          }))
      .on("lstat",
          located(false,
                  [](const shell::Invocation&, const Target& t) -> R {
                    const std::string failure =
                        fmt::format("failed to get metadata of path: {}", t.path.string());
                    auto parent = t.open_parent();
                    if (!parent) return Err(t.text(parent.error(), [&](auto&) { return failure; }));
                    struct stat own {
                    }, target{};
                    if (::fstatat(parent->folder.get(), parent->name.c_str(), &own,
                                  AT_SYMLINK_NOFOLLOW) != 0)
                      return Err(failure);
                    // The modification time is the one the entry leads to, as it always was.
                    std::optional<std::int64_t> mtime;
                    if (::fstatat(parent->folder.get(), parent->name.c_str(), &target, 0) == 0)
                      mtime = millis(target.st_mtim);
                    return stat_json(own, S_ISLNK(own.st_mode), mtime);
                  }))
      .on("truncate", checked([](const shell::Invocation& inv, const Target& t) -> R {
            auto failed = [&](const std::error_code& ec) {
              return fmt::format("failed to truncate file at path: {}: {}", t.path.string(),
                                 ec.message());
            };
            auto len = length_arg(inv);
            if (!len) return Err(len.error());
            auto fd = t.open(O_WRONLY | O_NONBLOCK | O_NOCTTY);
            if (!fd) return Err(t.text(fd.error(), failed));
            struct stat st {};
            if (::fstat(fd->get(), &st) != 0) return Err(failed(errno_code()));
            if (!S_ISREG(st.st_mode)) return Err(failed(errno_code(EINVAL)));
            if (::ftruncate(fd->get(), static_cast<off_t>(*len)) != 0)
              return Err(failed(errno_code()));
            return json(nullptr);
          }))
      .on("copy_file",
          located_pair(true, true, "fromPath", "fromPathBaseDir", "toPath", "toPathBaseDir",
                       [](const shell::Invocation&, const Target& from, const Target& to) -> R {
                         auto failed = [&](const std::error_code& ec) {
                           return fmt::format("failed to copy file from path: {}, to path: {}: {}",
                                              from.path.string(), to.path.string(), ec.message());
                         };
                         auto source = from.open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
                         if (!source) return Err(from.text(source.error(), failed));
                         struct stat st {};
                         if (::fstat(source->get(), &st) != 0) return Err(failed(errno_code()));
                         if (!S_ISREG(st.st_mode)) return Err(failed(errno_code(EINVAL)));
                         auto parent = to.open_parent();
                         if (!parent) return Err(to.text(parent.error(), failed));
                         // A link in the target's place is refused, never written through.
                         auto target =
                             safe_open::open_in(parent->folder.get(), parent->name,
                                                O_WRONLY | O_CREAT | O_NONBLOCK, st.st_mode & 0777);
                         if (!target) return Err(to.text(Target::refusal(target.error()), failed));
                         struct stat tst {};
                         if (::fstat(target->get(), &tst) != 0) return Err(failed(errno_code()));
                         // Emptied only now, so that a copy onto itself loses nothing.
                         if (tst.st_dev == st.st_dev && tst.st_ino == st.st_ino)
                           return Err(failed(errno_code(EINVAL)));
                         if (!S_ISREG(tst.st_mode)) return Err(failed(errno_code(EINVAL)));
                         if (::ftruncate(target->get(), 0) != 0) return Err(failed(errno_code()));
                         if (auto ec = copy_contents(source->get(), target->get()))
                           return Err(failed(ec));
                         // The permission bits, never set-user-ID, set-group-ID or sticky.
                         ::fchmod(target->get(), st.st_mode & 0777);
                         return json(nullptr);
                       }))
      .on("rename",
          located_pair(false, false, "oldPath", "oldPathBaseDir", "newPath", "newPathBaseDir",
                       [](const shell::Invocation&, const Target& from, const Target& to) -> R {
                         auto failed = [&](const std::error_code& ec) {
                           return fmt::format("failed to rename old path: {} to new path: {}: {}",
                                              from.path.string(), to.path.string(), ec.message());
                         };
                         auto old_parent = from.open_parent();
                         if (!old_parent) return Err(from.text(old_parent.error(), failed));
                         auto new_parent = to.open_parent();
                         if (!new_parent) return Err(to.text(new_parent.error(), failed));
                         const int od = old_parent->folder.get(), nd = new_parent->folder.get();
                         const char* on = old_parent->name.c_str();
                         const char* nn = new_parent->name.c_str();
                         struct stat st {};
                         if (::fstatat(nd, nn, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                           // A link in the new place is not replaced.
                           if (S_ISLNK(st.st_mode)) return Err(failed(errno_code(ELOOP)));
                           if (::renameat(od, on, nd, nn) != 0) return Err(failed(errno_code()));
                           return json(nullptr);
                         }
                         if (errno != ENOENT) return Err(failed(errno_code()));
                         // Nothing there: nothing may take the place while the name moves.
                         if (::renameat2(od, on, nd, nn, RENAME_NOREPLACE) != 0)
                           return Err(failed(errno_code()));
                         return json(nullptr);
                       }));
  plugins::fs_detail::add_handle_commands(
      commands_, [this](const shell::Invocation& inv) { return call_scope(inv); });
}

Result<void, std::string> FsModule::init(shell::ModuleContext& ctx) {
  scope_ = std::make_shared<manifest::FsScope>(ctx.app().path().variables());
  return {};
}

void FsModule::invoke(shell::App& app, shell::Invocation& inv, std::string_view command) {
  commands_.invoke(app, inv, command);
}

FsModule::FileOpener FsModule::opener_for_reading() const {
  return [&table = table_, scope = scope_](
             const shell::Invocation& inv,
             const fs::path& path) -> Result<FileDescriptor, std::string> {
    const std::string failure = fmt::format("failed to open file at path: {}", path.string());
    const CallScope call{
        scope,
        std::make_shared<manifest::ResolvedScope>(manifest::resolve_scope(
            table, "plugin:fs|read_file", inv.window_label, inv.origin.is_local())),
        manifest::ScopeAccess::Read};
    auto target = call.locate(path, false);
    if (!target) return Err(target.error());
    auto fd = target->open(O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (!fd) return Err(target->text(fd.error(), [&](auto&) { return failure; }));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return Err(failure);
    return std::move(*fd);
  };
}

}  // namespace zephyn
