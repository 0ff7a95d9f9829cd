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
#include "base/json_write.h"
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
using plugins::fs_detail::kMaxTextReplyBytes;
using plugins::fs_detail::millis;
using plugins::fs_detail::option;
using plugins::fs_detail::Place;
using plugins::fs_detail::place;
using plugins::fs_detail::ScopeOf;
using plugins::fs_detail::stat_json;
using plugins::fs_detail::Target;
using shell::ModuleDone;
using shell::ModuleError;
using shell::ModuleReply;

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
Result<std::uint64_t, ModuleError> length_arg(const shell::Invocation& inv) {
  auto it = inv.args.find("len");
  if (it == inv.args.end() || it->is_null()) return std::uint64_t{0};
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0)
    return Err(ModuleError::invalid_argument(
        fmt::format("invalid args `len` for command `{}`: expected a byte count", inv.command)));
  return it->get<std::uint64_t>();
}

// Up to kMaxReadBytes + 1 bytes from `fd` into `out` from offset `from` on (what is before it
// is left for the caller): the one byte past the cap shows that the file holds more than a whole
// read returns. `expected` sizes the first buffer, with a byte to spare after the file's bytes.
template <class Bytes>
Result<void, std::error_code> read_at_most(int fd, std::size_t expected, Bytes& out,
                                           std::size_t from) {
  const std::size_t limit = kMaxReadBytes + 1;
  std::size_t room = std::min(limit, std::max(expected + 1, std::size_t{64} << 10));
  out.resize(from + room);
  std::size_t got = 0;
  while (got < limit) {
    if (got == room) {
      room = std::min(limit, room * 2);
      out.resize(from + room);
    }
    const ssize_t n = ::read(fd, out.data() + from + got, room - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      return Err(errno_code());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(from + got);
  return {};
}

// Each command below runs on the blocking pool: locating a place (it resolves links) and the
// work both touch the disk, and the main thread goes on answering meanwhile. The path is
// taken and the call's scope made on the main thread first (PlaceSpec).

// The whole file, at most kMaxReadBytes of it: a larger one is refused before a byte is read,
// and one that grows past that while it is read is refused when it does.
// The bytes go into `out` from offset `from` on.
template <class Bytes>
ModuleDone read_whole(const Target& t, Bytes& out, std::size_t from = 0) {
  const std::string failure = fmt::format("failed to open file at path: {}", t.path.string());
  // Not blocking on open: a FIFO in the scope must not hang the call.
  auto fd = t.open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return Err(t.error(fd.error(), [&](auto&) { return failure; }));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return Err(ModuleError::io(failure));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxReadBytes) return Err(ModuleError::limit(whole_read_too_large_text(size)));
  auto read = read_at_most(fd->get(), static_cast<std::size_t>(size), out, from);
  if (!read) return Err(ModuleError::io(failure));
  if (const std::uint64_t got = out.size() - from; got > kMaxReadBytes) {
    struct stat now {};
    const auto grown = ::fstat(fd->get(), &now) == 0
                           ? std::max<std::uint64_t>(static_cast<std::uint64_t>(now.st_size), got)
                           : got;
    return Err(ModuleError::limit(whole_read_too_large_text(grown)));
  }
  return {};
}

ModuleReply write_whole(const shell::Invocation& inv, const Target& t, std::string_view bytes) {
  const std::string failure = fmt::format("failed to open file at path: {}", t.path.string());
  auto fixed = [&](auto&) { return failure; };
  auto parent = t.open_parent();
  if (!parent) return Err(t.error(parent.error(), fixed));
  const int mode = O_WRONLY | O_CREAT | (option(inv, "append") ? O_APPEND : O_TRUNC);
  auto fd = safe_open::open_in(parent->folder.get(), parent->name, mode | O_NONBLOCK);
  if (!fd) return Err(t.error(Target::refusal(fd.error()), fixed));
  if (auto written = safe_open::write_all(fd->get(), bytes); !written)
    return Err(ModuleError::io(failure));
  return json(nullptr);
}

ModuleReply fs_read_file(Place place) {
  auto t = place.locate();
  if (!t) return Err(std::move(t).error());
  std::vector<std::uint8_t> bytes;
  if (auto read = read_whole(*t, bytes); !read) return Err(std::move(read).error());
  return shell::byte_reply(std::move(bytes));
}

// The reply is the file's text as a JSON string, held once: text that needs no escape is read
// straight into the reply between its quotes; other text is measured as written first (a file
// of NUL bytes grows sixfold), refused past the cap, and written into a buffer of its size.
ModuleReply fs_read_text_file(Place place) {
  auto t = place.locate();
  if (!t) return Err(std::move(t).error());
  std::vector<std::uint8_t> bytes;
  if (auto read = read_whole(*t, bytes, 1); !read) return Err(std::move(read).error());
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + 1, bytes.size() - 1);
  if (zephyn::json::string_as_is(text)) {
    if (text.size() + 2 > kMaxTextReplyBytes)
      return Err(ModuleError::limit(text_reply_too_large_text(text.size() + 2)));
    bytes.front() = '"';
    bytes.push_back('"');
    return shell::raw_json(std::move(bytes));
  }
  const std::size_t size = shell::json_string_size(text);
  if (size > kMaxTextReplyBytes) return Err(ModuleError::limit(text_reply_too_large_text(size)));
  std::vector<std::uint8_t> reply(size);
  shell::write_json_string(reinterpret_cast<char*>(reply.data()), text);
  std::vector<std::uint8_t>().swap(bytes);
  return shell::raw_json(std::move(reply));
}

// The data is read after the place is located, so a refused place is the reply before it.
ModuleReply fs_write_text_file(Place place, shell::Call& call) {
  auto t = place.locate();
  if (!t) return Err(std::move(t).error());
  const auto& inv = call.inv;
  auto data = inv.args.find("data");
  if (data == inv.args.end() || !data->is_string())
    return Err(ModuleError::invalid_argument(inv.arg_error("data", "expected a string")));
  return write_whole(inv, *t, data->get_ref<const std::string&>());
}

ModuleReply fs_write_file(Place place, shell::Call& call) {
  auto t = place.locate();
  if (!t) return Err(std::move(t).error());
  const auto& inv = call.inv;
  auto data = inv.args.find("data");
  if (data == inv.args.end() || !data->is_array())
    return Err(ModuleError::invalid_argument(inv.arg_error("data", "expected an array of bytes")));
  auto bytes = shell::bytes_from_json(*data);
  if (!bytes) return Err(ModuleError::invalid_argument("data must be bytes"));
  return write_whole(inv, *t, shell::as_chars(*bytes));
}

ModuleReply fs_exists(Place place) {
  auto t = place.locate();
  if (!t) return Err(std::move(t).error());
  auto fd = t->open(O_PATH);
  if (!fd && fd.error().outside)
    return Err(ModuleError::forbidden(manifest::forbidden_path_text(t->path)));
  return json(fd.ok());
}

ModuleReply fs_mkdir(Place place, shell::Call& call) {
  auto located = place.locate();
  if (!located) return Err(std::move(located).error());
  const Target& t = *located;
  auto failed = [&](const std::error_code& ec) -> ModuleReply {
    return Err(ModuleError::io(
        fmt::format("failed to create directory at path: {}: {}", t.path.string(), ec.message())));
  };
  if (option(call.inv, "recursive")) {
    // Every folder is made by name in the one opened before it, never through a link.
    auto made = safe_open::make_folders_beneath(t.place.root, t.place.relative);
    if (!made) return failed(made.error());
    return json(nullptr);
  }
  auto parent = t.open_parent();
  if (!parent) {
    if (parent.error().outside)
      return Err(ModuleError::forbidden(manifest::forbidden_path_text(t.path)));
    return failed(parent.error().ec);
  }
  if (::mkdirat(parent->folder.get(), parent->name.c_str(), 0777) != 0) {
    const int err = errno;
    struct stat st {};
    // An existing folder is what was asked for.
    if (err != EEXIST ||
        ::fstatat(parent->folder.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode))
      return failed(std::error_code(err, std::generic_category()));
  }
  return json(nullptr);
}

// A link in the last place is removed itself, never what it leads to.
ModuleReply fs_remove(Place place, shell::Call& call) {
  auto located = place.locate(false);
  if (!located) return Err(std::move(located).error());
  const Target& t = *located;
  auto failed = [&](const std::error_code& ec) -> ModuleReply {
    return Err(ModuleError::io(
        fmt::format("failed to remove path: {}: {}", t.path.string(), ec.message())));
  };
  const bool recursive = option(call.inv, "recursive");
  auto parent = t.open_parent();
  if (!parent) {
    if (parent.error().outside)
      return Err(ModuleError::forbidden(manifest::forbidden_path_text(t.path)));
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
}

ModuleReply fs_read_dir(Place place) {
  auto located = place.locate();
  if (!located) return Err(std::move(located).error());
  const Target& t = *located;
  auto failure = [&](const std::error_code& ec) {
    return fmt::format("failed to read directory at path: {}: {}", t.path.string(), ec.message());
  };
  auto fd = t.open(O_RDONLY | O_DIRECTORY);
  if (!fd) return Err(t.error(fd.error(), failure));
  DIR* listing = ::fdopendir(fd->get());
  if (listing == nullptr)
    return Err(ModuleError::io(failure(std::error_code(errno, std::generic_category()))));
  fd->release();  // the listing owns it now
  // The reply's text is written here on the pool thread, entry by entry, the way the tree of
  // objects it stands for would be written (keys in byte order): a folder of 200,000 files is
  // then one string, never a tree of a million nodes.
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
}

ModuleReply fs_stat(Place place) {
  auto located = place.locate();
  if (!located) return Err(std::move(located).error());
  const Target& t = *located;
  const std::string failure = fmt::format("failed to get metadata of path: {}", t.path.string());
  auto fd = t.open(O_PATH);
  if (!fd) return Err(t.error(fd.error(), [&](auto&) { return failure; }));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Err(ModuleError::io(failure));
  // Whether the name itself is a link: looked up in its own folder, not followed.
  bool link = false;
  if (auto own = t.scope.scope->locate(*t.scope.resolved, t.path, false, t.scope.access)) {
    if (auto parent = safe_open::open_parent_beneath(own->root, own->relative)) {
      struct stat ls {};
      link = ::fstatat(parent->folder.get(), parent->name.c_str(), &ls, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISLNK(ls.st_mode);
    }
  }
  return stat_json(st, link, millis(st.st_mtim));
}

ModuleReply fs_lstat(Place place) {
  auto located = place.locate(false);
  if (!located) return Err(std::move(located).error());
  const Target& t = *located;
  const std::string failure = fmt::format("failed to get metadata of path: {}", t.path.string());
  auto parent = t.open_parent();
  if (!parent) return Err(t.error(parent.error(), [&](auto&) { return failure; }));
  struct stat own {
  }, target{};
  if (::fstatat(parent->folder.get(), parent->name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0)
    return Err(ModuleError::io(failure));
  // The modification time is the one the entry leads to, as it always was.
  std::optional<std::int64_t> mtime;
  if (::fstatat(parent->folder.get(), parent->name.c_str(), &target, 0) == 0)
    mtime = millis(target.st_mtim);
  return stat_json(own, S_ISLNK(own.st_mode), mtime);
}

// The length is read after the place is located, so a refused place is the reply before it.
ModuleReply fs_truncate(Place place, shell::Call& call) {
  auto located = place.locate();
  if (!located) return Err(std::move(located).error());
  const Target& t = *located;
  auto failed = [&](const std::error_code& ec) {
    return fmt::format("failed to truncate file at path: {}: {}", t.path.string(), ec.message());
  };
  auto len = length_arg(call.inv);
  if (!len) return Err(std::move(len).error());
  auto fd = t.open(O_WRONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return Err(t.error(fd.error(), failed));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Err(ModuleError::io(failed(errno_code())));
  if (!S_ISREG(st.st_mode)) return Err(ModuleError::io(failed(errno_code(EINVAL))));
  if (::ftruncate(fd->get(), static_cast<off_t>(*len)) != 0)
    return Err(ModuleError::io(failed(errno_code())));
  return json(nullptr);
}

// The source is only read, so it is located with the scope's reading access.
ModuleReply fs_copy_file(Place from_place, Place to_place) {
  from_place.scope = from_place.scope.reading();
  auto located_from = from_place.locate();
  if (!located_from) return Err(std::move(located_from).error());
  auto located_to = to_place.locate(false);
  if (!located_to) return Err(std::move(located_to).error());
  const Target &from = *located_from, &to = *located_to;
  auto failed = [&](const std::error_code& ec) {
    return fmt::format("failed to copy file from path: {}, to path: {}: {}", from.path.string(),
                       to.path.string(), ec.message());
  };
  auto io = [&](const std::error_code& ec) { return Err(ModuleError::io(failed(ec))); };
  auto source = from.open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!source) return Err(from.error(source.error(), failed));
  struct stat st {};
  if (::fstat(source->get(), &st) != 0) return io(errno_code());
  if (!S_ISREG(st.st_mode)) return io(errno_code(EINVAL));
  auto parent = to.open_parent();
  if (!parent) return Err(to.error(parent.error(), failed));
  // A link in the target's place is refused, never written through.
  auto target = safe_open::open_in(parent->folder.get(), parent->name,
                                   O_WRONLY | O_CREAT | O_NONBLOCK, st.st_mode & 0777);
  if (!target) return Err(to.error(Target::refusal(target.error()), failed));
  struct stat tst {};
  if (::fstat(target->get(), &tst) != 0) return io(errno_code());
  // Emptied only now, so that a copy onto itself loses nothing.
  if (tst.st_dev == st.st_dev && tst.st_ino == st.st_ino) return io(errno_code(EINVAL));
  if (!S_ISREG(tst.st_mode)) return io(errno_code(EINVAL));
  if (::ftruncate(target->get(), 0) != 0) return io(errno_code());
  if (auto ec = copy_contents(source->get(), target->get())) return io(ec);
  // The permission bits, never set-user-ID, set-group-ID or sticky.
  ::fchmod(target->get(), st.st_mode & 0777);
  return json(nullptr);
}

// Links in either place are the places themselves.
ModuleReply fs_rename(Place from_place, Place to_place) {
  auto located_from = from_place.locate(false);
  if (!located_from) return Err(std::move(located_from).error());
  auto located_to = to_place.locate(false);
  if (!located_to) return Err(std::move(located_to).error());
  const Target &from = *located_from, &to = *located_to;
  auto failed = [&](const std::error_code& ec) {
    return fmt::format("failed to rename old path: {} to new path: {}: {}", from.path.string(),
                       to.path.string(), ec.message());
  };
  auto io = [&](const std::error_code& ec) { return Err(ModuleError::io(failed(ec))); };
  auto old_parent = from.open_parent();
  if (!old_parent) return Err(from.error(old_parent.error(), failed));
  auto new_parent = to.open_parent();
  if (!new_parent) return Err(to.error(new_parent.error(), failed));
  const int od = old_parent->folder.get(), nd = new_parent->folder.get();
  const char* on = old_parent->name.c_str();
  const char* nn = new_parent->name.c_str();
  struct stat st {};
  if (::fstatat(nd, nn, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A link in the new place is not replaced.
    if (S_ISLNK(st.st_mode)) return io(errno_code(ELOOP));
    if (::renameat(od, on, nd, nn) != 0) return io(errno_code());
    return json(nullptr);
  }
  if (errno != ENOENT) return io(errno_code());
  // Nothing there: nothing may take the place while the name moves.
  if (::renameat2(od, on, nd, nn, RENAME_NOREPLACE) != 0) return io(errno_code());
  return json(nullptr);
}

}  // namespace

std::string whole_read_too_large_text(std::uint64_t size) {
  return fmt::format(
      "file is {} bytes, more than the {} bytes a whole read returns; read it in parts with open "
      "and read",
      size, plugins::fs_detail::kMaxReadBytes);
}

std::string text_reply_too_large_text(std::uint64_t written) {
  return fmt::format(
      "file text is {} bytes as written, more than the {} bytes a reply holds; read it in parts "
      "with open and read",
      written, plugins::fs_detail::kMaxTextReplyBytes);
}

CallScope FsModule::call_scope(const shell::Invocation& inv) const {
  return {scope_,
          std::make_shared<manifest::ResolvedScope>(manifest::resolve_scope(
              table_, inv.command, inv.window_label, inv.origin.is_local())),
          plugins::fs_detail::access_of(inv)};
}

FsModule::FsModule(const manifest::PermissionTable& table) : table_(table) {
  const ScopeOf scope_of = [this](const shell::Invocation& inv) { return call_scope(inv); };
  const auto path = place(scope_of);
  commands_.on_blocking<&fs_read_file>("read_file", path)
      .on_blocking<&fs_read_text_file>("read_text_file", path)
      .on_blocking<&fs_write_text_file>("write_text_file", path)
      .on_blocking<&fs_write_file>("write_file", path)
      .on_blocking<&fs_exists>("exists", path)
      .on_blocking<&fs_mkdir>("mkdir", path)
      .on_blocking<&fs_remove>("remove", path)
      .on_blocking<&fs_read_dir>("read_dir", path)
      .on_blocking<&fs_stat>("stat", path)
      .on_blocking<&fs_lstat>("lstat", path)
      .on_blocking<&fs_truncate>("truncate", path)
      .on_blocking<&fs_copy_file>("copy_file", place<"fromPath", "fromPathBaseDir">(scope_of),
                                  place<"toPath", "toPathBaseDir">(scope_of))
      .on_blocking<&fs_rename>("rename", place<"oldPath", "oldPathBaseDir">(scope_of),
                               place<"newPath", "newPathBaseDir">(scope_of));
  plugins::fs_detail::add_handle_commands(commands_, scope_of);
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
