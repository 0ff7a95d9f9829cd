/*
 * Opens files and folders beneath a root folder without letting links or ".." lead out of it, and
 * wraps each raw descriptor in a FileDescriptor that closes it. Each path-based entry point first
 * splits the relative path lexically, refusing absolute or climbing paths with EXDEV before any
 * system call, then opens the root as an O_PATH folder. open_beneath tries a single openat2 call
 * with RESOLVE_BENEATH and falls back to walk, which opens one folder after another with
 * O_NOFOLLOW. The fallback is used for the rest of the process once the kernel answers ENOSYS, and
 * while tests force it. The other helpers work by name inside an already opened folder, and every
 * failure comes back as a std::error_code built from errno.
 */
#include "base/safe_open.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <vector>

namespace zephyn {

// The descriptor held so far is closed before the other one is taken, and the self-check stops a
// self-move from closing the descriptor it keeps.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

namespace safe_open {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_force_walk{false};
// Set once openat2 answered ENOSYS: the kernel will not learn it while we run.
std::atomic<bool> g_no_openat2{false};

// The default argument reads errno at the call, so call this before anything else that may change
// errno.
std::error_code last_error(int err = errno) { return {err, std::generic_category()}; }

// The components of `relative`, "." dropped; an absolute path or one that climbs above its
// start is refused before any system call.
FileResult<std::vector<std::string>> split(const fs::path& relative) {
  if (relative.is_absolute() || relative.has_root_name()) return Err(last_error(EXDEV));
  std::vector<std::string> parts;
  // lexically_normal folds "a/./b" to "a/b" and "a/../b" to "b", so the only ".." left is one that
  // climbs above the start. For example, "a/../../x" becomes "../x" and is refused. A trailing
  // slash leaves an empty element, which is skipped.
  for (const auto& part : relative.lexically_normal()) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") return Err(last_error(EXDEV));
    parts.push_back(s);
  }
  return parts;
}

FileResult<FileDescriptor> open_root(const fs::path& root) {
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(last_error());
  return FileDescriptor(fd);
}

// One step of the walk: a folder component, never through a link.
FileResult<FileDescriptor> step(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Err(last_error());
  return FileDescriptor(fd);
}

// Every component except the last is opened as a folder, each relative to the one before it. The
// last is then opened with the caller's flags. For "a/b/c.txt" the walk steps into a, then into b,
// then opens c.txt inside b.
FileResult<FileDescriptor> walk(int root, const std::vector<std::string>& parts, int flags,
                                mode_t mode) {
  // An empty path opens the root itself, matching the "." that open_beneath passes to openat2.
  if (parts.empty()) {
    const int fd = ::openat(root, ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return Err(last_error());
    return FileDescriptor(fd);
  }
  // Each move into current closes the previous intermediate folder, so at most one is open besides
  // the root.
  FileDescriptor current;
  int at = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = step(at, parts[i]);
    if (!next) return Err(next.error());
    current = std::move(*next);
    at = current.get();
  }
  const int fd = ::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Err(last_error());
  return FileDescriptor(fd);
}

// -1 with errno ENOSYS where the kernel has no openat2.
int openat2_beneath(int root, const std::string& relative, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // The kernel rejects a non-zero mode unless the flags create a file, so the mode is dropped
  // otherwise.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // After the first call there are at most eight retries. The last failure is then returned with
  // errno still EAGAIN.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    // EAGAIN: a rename elsewhere during the walk kept the kernel from proving the ".." safe.
    if (fd < 0 && errno == EAGAIN && attempt < 8) continue;
    return static_cast<int>(fd);
  }
}

}  // namespace

FileResult<FileDescriptor> open_beneath(const fs::path& root, const fs::path& relative, int flags,
                                        mode_t mode) {
  auto parts = split(relative);
  if (!parts) return Err(parts.error());
  auto dir = open_root(root);
  if (!dir) return Err(dir.error());
  if (!g_force_walk.load() && !g_no_openat2.load()) {
    std::string joined;
    for (const auto& p : *parts) joined += (joined.empty() ? "" : "/") + p;
    if (joined.empty()) joined = ".";
    const int fd = openat2_beneath(dir->get(), joined, flags, mode);
    if (fd >= 0) return FileDescriptor(fd);
    // Any failure other than ENOSYS is final. The walk is not tried, so a refused path gets no
    // second route.
    if (errno != ENOSYS) return Err(last_error());
    g_no_openat2.store(true);
  }
  // The walk is stricter than openat2: any link fails, even one whose target lies inside the root.
  return walk(dir->get(), *parts, flags, mode);
}

FileResult<FileDescriptor> open_without_links(const fs::path& root, const fs::path& relative,
                                              int flags, mode_t mode) {
  auto parts = split(relative);
  if (!parts) return Err(parts.error());
  auto dir = open_root(root);
  if (!dir) return Err(dir.error());
  return walk(dir->get(), *parts, flags, mode);
}

FileResult<ParentFolder> open_parent_beneath(const fs::path& root, const fs::path& relative) {
  auto parts = split(relative);
  if (!parts) return Err(parts.error());
  // The root itself has no parent beneath the root.
  if (parts->empty()) return Err(last_error(EXDEV));
  ParentFolder out;
  out.name = parts->back();
  fs::path folder;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) folder /= (*parts)[i];
  // For "x/y/z" this opens "x/y" and returns the name "z". A single component opens the root
  // itself.
  auto opened = open_beneath(root, folder, O_PATH | O_DIRECTORY);
  if (!opened) return Err(opened.error());
  out.folder = std::move(*opened);
  return out;
}

FileResult<FileDescriptor> open_in(int dir, const std::string& name, int flags, mode_t mode) {
  // Only a single real component is accepted, so the open cannot leave dir.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return Err(last_error(EINVAL));
  const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Err(last_error());
  return FileDescriptor(fd);
}

FileResult<void> make_folders_beneath(const fs::path& root, const fs::path& relative, mode_t mode) {
  auto parts = split(relative);
  if (!parts) return Err(parts.error());
  auto dir = open_root(root);
  if (!dir) return Err(dir.error());
  FileDescriptor current = std::move(*dir);
  for (const auto& part : *parts) {
    // EEXIST is accepted so that existing folders are reused. step then refuses the component if
    // it is a link or not a folder, even when another process made it in between.
    if (::mkdirat(current.get(), part.c_str(), mode) != 0 && errno != EEXIST)
      return Err(last_error());
    auto next = step(current.get(), part);
    if (!next) return Err(next.error());
    current = std::move(*next);
  }
  return {};
}

FileResult<void> remove_all_in(int dir, const std::string& name) {
  // Unlinking first handles files and links, including links to folders, none of which are
  // followed.
  if (::unlinkat(dir, name.c_str(), 0) == 0) return {};
  if (errno != EISDIR && errno != EPERM) return Err(last_error());
  // A folder: empty it through descriptors opened without following links, then remove it.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Err(last_error());
  // fdopendir owns fd on success, so closedir below closes it. On failure fd is closed here.
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(fd);
    return Err(last_error(err));
  }
  // All names are gathered before any removal, so deletions do not disturb the listing being read.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  FileResult<void> result;
  for (const auto& n : names) {
    // Removal goes on after a failure, but only the first error is returned, and the folder itself
    // is then left in place.
    if (auto removed = remove_all_in(::dirfd(listing), n); !removed && result.ok())
      result = Err(removed.error());
  }
  ::closedir(listing);
  if (!result) return result;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return Err(last_error());
  return {};
}

FileResult<fs::path> real_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return Err(last_error());
  // readlink neither terminates nor reports truncation, so a result that fills the whole buffer
  // counts as too long.
  if (static_cast<std::size_t>(n) >= buf.size()) return Err(last_error(ENAMETOOLONG));
  return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
}

FileResult<std::string> read_all(int fd) {
  std::string out;
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_error());
    }
    if (n == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

FileResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_error());
    }
    // write may take fewer bytes than offered; the loop writes the rest on the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace detail {
// The flag is process-wide, so it affects every thread.
void force_walk(bool on) { g_force_walk.store(on); }
}  // namespace detail

}  // namespace safe_open
}  // namespace zephyn
