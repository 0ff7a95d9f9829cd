#include "plugins/fs_handles.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async_runtime.h"
#include "base/json_write.h"
#include "plugins/module_args.h"
#include "plugins/serial_queue.h"
#include "shell/app.h"
#include "shell/byte_array.h"
#include "shell/resources.h"

namespace zephyn::plugins::fs_detail {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using plugins::Held;
using plugins::held;
using shell::Invocation;
using shell::ModuleError;
using shell::ModuleReply;

constexpr std::size_t kLineChunk = std::size_t{64} << 10;

std::error_code errno_code(int err = errno) { return {err, std::generic_category()}; }

// A descriptor the page holds by rid. Its calls run one after another on the blocking pool, in
// the order sent: a read never overtakes the seek before it. The descriptor closes when the
// entry leaves the resource table (closed by the page, or its webview gone) and no call sent
// before that is left, else as soon as the last of those calls ends: a pool thread's copy of
// the handle never keeps it open.
struct HeldFile {
  FileDescriptor fd;
  std::shared_ptr<SerialQueue> queue = SerialQueue::make();
  // The descriptor's share of its page's budget, given back as it closes.
  shell::Budget::Lease lease;

  explicit HeldFile(FileDescriptor f = {}) : fd(std::move(f)) {}

  // A call is sent (on the main thread, while the entry is in the table) / has run.
  void call_sent() {
    std::lock_guard lock(mu_);
    ++calls_;
  }
  void call_ended() {
    std::lock_guard lock(mu_);
    if (--calls_ == 0 && closed_) drop();
  }
  // The resource table's hook.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (calls_ == 0) drop();
  }

 private:
  void drop() {
    fd = FileDescriptor();
    lease.release();
  }

  std::mutex mu_;
  std::size_t calls_ = 0;
  bool closed_ = false;
};

struct OpenFile : HeldFile {
  using HeldFile::HeldFile;
};

// A file read one line per call: only the part after the last line handed out is held.
struct LineFile : HeldFile {
  std::string held;
  bool ended = false;  // the file has no more bytes
  bool done = false;   // the last line was handed out
};

// A whole number from 0 to `max` under `key`.
std::optional<std::uint64_t> count_arg(const json& args, const char* key,
                                       std::uint64_t max = UINT64_MAX) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
  const auto n = it->get<std::uint64_t>();
  if (n > max) return std::nullopt;
  return n;
}

// The open(2) flags and creation mode of `options`; nothing named opens for reading.
Result<std::pair<int, mode_t>, std::error_code> open_mode(const Invocation& inv) {
  const bool append = option(inv, "append");
  const bool write = option(inv, "write") || append;
  const bool read = option(inv, "read") || !write;
  const bool create_new = option(inv, "createNew");
  const bool create = option(inv, "create") || create_new;
  const bool truncate = option(inv, "truncate");
  // Creating or emptying a file needs the right to write it.
  if ((create || truncate) && !write) return Err(errno_code(EINVAL));
  int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (append) flags |= O_APPEND;
  if (truncate) flags |= O_TRUNC;
  if (create) flags |= O_CREAT;
  if (create_new) flags |= O_EXCL;
  mode_t mode = 0666;
  if (auto options = inv.args.find("options"); options != inv.args.end() && options->is_object())
    // Permission bits only: a page never makes a set-user-ID, set-group-ID or sticky file.
    if (auto m = count_arg(*options, "mode", 07777)) mode = static_cast<mode_t>(*m) & 0777;
  return std::pair{flags | O_NONBLOCK | O_NOCTTY, mode};
}

// Opens the place with these flags: a new file is made in its folder (never through a link in
// its place), an existing one opened beneath the scope's root and checked.
Result<FileDescriptor, ModuleError> open_target(const Target& t, int flags, mode_t mode) {
  auto failed = [&](const std::error_code& ec) {
    return fmt::format("failed to open file at path: {}: {}", t.path.string(), ec.message());
  };
  FileDescriptor fd;
  if (flags & O_CREAT) {
    auto parent = t.open_parent();
    if (!parent) return Err(t.error(parent.error(), failed));
    auto opened = safe_open::open_in(parent->folder.get(), parent->name, flags, mode);
    if (!opened) return Err(t.error(Target::refusal(opened.error()), failed));
    fd = std::move(*opened);
  } else {
    auto opened = t.open(flags);
    if (!opened) return Err(t.error(opened.error(), failed));
    fd = std::move(*opened);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err(ModuleError::io(failed(errno_code())));
  // A folder or a device is no file to hold; a pipe would hold its reader.
  if (!S_ISREG(st.st_mode))
    return Err(ModuleError::io(failed(errno_code(S_ISDIR(st.st_mode) ? EISDIR : EINVAL))));
  // Reads and writes wait for the disk as any file's do.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The calling page's descriptor budget, looked up on the main thread.
struct DescriptorBudget {
  using value_type = std::shared_ptr<shell::Budget>;
  static Result<value_type, ModuleError> take(const shell::Call& call) {
    return call.app.resources(call.inv.webview_label).budgets().descriptors;
  }
};

// Commands that open a place and hand the page a rid of what they made of it, on the blocking
// pool: the place is located, a share of the budget taken (before the descriptor is made, so a
// page past its budget never makes one), then the file opened.
template <auto Make>
ModuleReply opening(Place place, std::shared_ptr<shell::Budget> budget, shell::Call& call) {
  auto target = place.locate();
  if (!target) return Err(std::move(target).error());
  auto lease = budget->try_take(1);
  if (!lease) return Err(ModuleError::limit(shell::too_many_resources_text(budget->limit())));
  auto made = Make(call.inv, *target);
  if (!made) return Err(std::move(made).error());
  (*made)->lease = std::move(*lease);
  return json(call.app.resources(call.inv.webview_label).add(std::move(*made)));
}

// Commands on a held resource of type T: found on the main thread, run on its queue, where
// the command's other arguments are read.
template <class T, auto Work>
void queued(Held<T> file, shell::Call& call) {
  auto held = std::move(file.value);
  held->call_sent();
  held->queue->post(call.app.runtime(), [held, inv = std::move(call.inv)] {
    ModuleReply reply = Work(inv, *held);
    // Before the reply: a page that closes the handle on it finds the descriptor closed.
    held->call_ended();
    shell::send_reply(inv.responder, std::move(reply));
  });
}

ModuleError io_failed(const Invocation& inv, const std::error_code& ec) {
  return ModuleError::io(fmt::format("failed to {} file: {}",
                                     inv.command.substr(inv.command.find('|') + 1), ec.message()));
}

// Up to `len` bytes from the file's position, fewer only at its end.
// Up to `len` bytes from the descriptor's position onto the end of `out`, with room for
// `spare` more bytes after them left reserved (a reply's tail then needs no second buffer).
Result<void, std::error_code> read_up_to(int fd, std::size_t len, std::vector<std::uint8_t>& out,
                                         std::size_t spare = 0) {
  const std::size_t from = out.size();
  std::size_t room = std::min(len, std::size_t{1} << 20);
  out.reserve(from + room + spare);
  out.resize(from + room);
  std::size_t got = 0;
  while (got < len) {
    if (got == room) {
      room = std::min(len, room * 2);
      out.reserve(from + room + spare);
      out.resize(from + room);
    }
    const ssize_t n = ::read(fd, out.data() + from + got, room - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(errno_code());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(from + got);
  return {};
}

// Where the next line lies in what is held: its bytes (without "\n" or "\r\n") are the first
// `length`, and `taken` bytes go with it.
struct LineSpan {
  std::size_t length;
  std::size_t taken;
  bool last;  // the file's last line, without a newline after it
};

// Reads until what is held holds the next line; nullopt once none is left. Nothing is taken out
// of what is held: a line refused as too long is refused again on the next call.
Result<std::optional<LineSpan>, ModuleError> find_line(LineFile& f) {
  if (f.done) return std::optional<LineSpan>();
  std::size_t searched = 0;
  const auto trimmed = [&](std::size_t end) {
    return end > 0 && f.held[end - 1] == '\r' ? end - 1 : end;
  };
  for (;;) {
    if (const std::size_t nl = f.held.find('\n', searched); nl != std::string::npos)
      return std::optional<LineSpan>(LineSpan{trimmed(nl), nl + 1, false});
    searched = f.held.size();
    if (f.ended) {
      if (f.held.empty()) {
        f.done = true;
        return std::optional<LineSpan>();
      }
      return std::optional<LineSpan>(LineSpan{trimmed(f.held.size()), f.held.size(), true});
    }
    if (f.held.size() >= kMaxReadBytes)
      return Err(ModuleError::limit(fmt::format("line longer than {} bytes", kMaxReadBytes)));
    std::vector<std::uint8_t> chunk;
    if (auto read = read_up_to(f.fd.get(), kLineChunk, chunk); !read)
      return Err(ModuleError::io(fmt::format("failed to read line: {}", read.error().message())));
    if (chunk.size() < kLineChunk) f.ended = true;
    f.held.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  }
}

Result<std::shared_ptr<OpenFile>, ModuleError> make_open(const Invocation& inv, const Target& t) {
  auto mode = open_mode(inv);
  if (!mode)
    return Err(ModuleError::invalid_argument(fmt::format("failed to open file at path: {}: {}",
                                                         t.path.string(), mode.error().message())));
  auto fd = open_target(t, mode->first, mode->second);
  if (!fd) return Err(std::move(fd).error());
  return std::make_shared<OpenFile>(std::move(*fd));
}

Result<std::shared_ptr<OpenFile>, ModuleError> make_create(const Invocation&, const Target& t) {
  auto fd = open_target(t, O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY, 0666);
  if (!fd) return Err(std::move(fd).error());
  return std::make_shared<OpenFile>(std::move(*fd));
}

Result<std::shared_ptr<LineFile>, ModuleError> make_lines(const Invocation&, const Target& t) {
  auto fd = open_target(t, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (!fd) return Err(std::move(fd).error());
  auto f = std::make_shared<LineFile>();
  f->fd = std::move(*fd);
  return f;
}

// [line, false] while lines come, then [null, true]; text that is not UTF-8 comes with U+FFFD
// in place of each bad sequence. The reply is measured as written before it takes any room, and
// written once, into a buffer of its size.
ModuleReply next_line_reply(const Invocation&, LineFile& f) {
  auto found = find_line(f);
  if (!found) return Err(std::move(found).error());
  if (!*found) return shell::raw_json(std::string("[null,true]"));
  const LineSpan span = **found;
  const std::string_view line(f.held.data(), span.length);
  constexpr std::string_view head = "[", tail = ",false]";
  const bool as_is = zephyn::json::string_as_is(line);
  const std::size_t size =
      head.size() + (as_is ? line.size() + 2 : shell::json_string_size(line)) + tail.size();
  if (size > kMaxTextReplyBytes)
    return Err(ModuleError::limit(
        fmt::format("line is {} bytes as written, more than the {} bytes a reply holds", size,
                    kMaxTextReplyBytes)));
  std::vector<std::uint8_t> reply(size);
  char* at = reinterpret_cast<char*>(reply.data());
  at = std::copy(head.begin(), head.end(), at);
  if (as_is) {
    *at++ = '"';
    at = std::copy(line.begin(), line.end(), at);
    *at++ = '"';
  } else {
    at = shell::write_json_string(at, line);
  }
  std::copy(tail.begin(), tail.end(), at);
  if (span.last) {
    f.done = true;
    std::string().swap(f.held);
  } else {
    f.held.erase(0, span.taken);
    // What is left after a line is at most a chunk: the room a long line took goes with it.
    if (f.held.capacity() > 4 * kLineChunk) f.held.shrink_to_fit();
  }
  return shell::raw_json(std::move(reply));
}

ModuleReply read_held(const Invocation& inv, OpenFile& f) {
  auto asked = count_arg(inv.args, "len");
  if (!asked)
    return Err(ModuleError::invalid_argument(inv.arg_error("len", "expected a byte count")));
  const auto len = std::min<std::uint64_t>(*asked, kMaxReadBytes);
  // The bytes, then their count as eight bytes, least significant first.
  std::vector<std::uint8_t> bytes;
  if (auto read = read_up_to(f.fd.get(), static_cast<std::size_t>(len), bytes, 8); !read)
    return Err(io_failed(inv, read.error()));
  const std::uint64_t n = bytes.size();
  for (std::size_t i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  return shell::byte_reply(std::move(bytes));
}

ModuleReply write_held(const Invocation& inv, OpenFile& f) {
  auto it = inv.args.find("data");
  if (it == inv.args.end() || !it->is_array())
    return Err(ModuleError::invalid_argument(inv.arg_error("data", "expected an array of bytes")));
  auto bytes = shell::bytes_from_json(*it);
  if (!bytes) return Err(ModuleError::invalid_argument("data must be bytes"));
  if (auto written = safe_open::write_all(f.fd.get(), shell::as_chars(*bytes)); !written)
    return Err(io_failed(inv, written.error()));
  return json(bytes->size());
}

ModuleReply seek_held(const Invocation& inv, OpenFile& f) {
  auto offset = inv.args.find("offset");
  if (offset == inv.args.end() || !offset->is_number_integer())
    return Err(ModuleError::invalid_argument(inv.arg_error("offset", "expected an integer")));
  auto whence = count_arg(inv.args, "whence", 2);
  if (!whence)
    return Err(ModuleError::invalid_argument(inv.arg_error("whence", "expected 0, 1 or 2")));
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  const off_t at =
      ::lseek(f.fd.get(), static_cast<off_t>(offset->get<std::int64_t>()), kWhence[*whence]);
  if (at < 0) return Err(io_failed(inv, errno_code()));
  return json(static_cast<std::uint64_t>(at));
}

ModuleReply fstat_held(const Invocation& inv, OpenFile& f) {
  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0) return Err(io_failed(inv, errno_code()));
  return stat_json(st, false, millis(st.st_mtim));
}

ModuleReply ftruncate_held(const Invocation& inv, OpenFile& f) {
  std::uint64_t len = 0;
  if (auto it = inv.args.find("len"); it != inv.args.end() && !it->is_null()) {
    auto n = count_arg(inv.args, "len", INT64_MAX);
    if (!n)
      return Err(ModuleError::invalid_argument(
          fmt::format("invalid args `len` for command `{}`: expected a byte count", inv.command)));
    len = *n;
  }
  if (::ftruncate(f.fd.get(), static_cast<off_t>(len)) != 0)
    return Err(io_failed(inv, errno_code()));
  return json(nullptr);
}

}  // namespace

void add_handle_commands(shell::TableModule& commands, ScopeOf scope_of) {
  const auto path = place(std::move(scope_of));
  const DescriptorBudget budget;
  commands.on_blocking<&opening<&make_open>>("open", path, budget)
      .on_blocking<&opening<&make_create>>("create", path, budget)
      .on_blocking<&opening<&make_lines>>("read_text_file_lines", path, budget)
      .on<&queued<LineFile, &next_line_reply>>("read_text_file_lines_next", held<LineFile>)
      .on<&queued<OpenFile, &read_held>>("read", held<OpenFile>)
      .on<&queued<OpenFile, &write_held>>("write", held<OpenFile>)
      .on<&queued<OpenFile, &seek_held>>("seek", held<OpenFile>)
      .on<&queued<OpenFile, &fstat_held>>("fstat", held<OpenFile>)
      .on<&queued<OpenFile, &ftruncate_held>>("ftruncate", held<OpenFile>);
}

}  // namespace zephyn::plugins::fs_detail
