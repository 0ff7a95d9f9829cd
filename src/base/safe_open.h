// Opening files beneath a trusted folder without following links out of it. A check of a path
// by name and a later open by name race with anyone who can swap a folder for a link in
// between; these open first, component by component, so what is read or written is what the
// walk reached, and the caller checks the opened descriptor's real path afterwards.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace zephyn {

// An open file descriptor, closed with its owner.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.release()) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

namespace safe_open {

template <class T>
using FileResult = Result<T, std::error_code>;

// Opens `relative` beneath the folder `root` (opened as named: it is trusted). No component may
// lead out of `root`: an absolute link, a "..", or a link whose target lies outside fails with
// EXDEV, and a /proc "magic" link is never followed. Uses openat2 (RESOLVE_BENEATH); where the
// kernel lacks it, a walk that follows no link at all (ELOOP/ENOTDIR on one). An empty or "."
// `relative` opens the root itself. O_CLOEXEC is always added.
FileResult<FileDescriptor> open_beneath(const std::filesystem::path& root,
                                        const std::filesystem::path& relative, int flags,
                                        mode_t mode = 0);

// Opens `relative` beneath `root` refusing a link on any component, inside the tree or not
// (ELOOP, or ENOTDIR where a folder is expected): for places that must be plain folders and
// files all the way down.
FileResult<FileDescriptor> open_without_links(const std::filesystem::path& root,
                                              const std::filesystem::path& relative, int flags,
                                              mode_t mode = 0);

// The folder holding the last component of `relative`, opened beneath `root` as above, and that
// component's name: for work done by name inside it (create, mkdir, remove, lstat).
struct ParentFolder {
  FileDescriptor folder;
  std::string name;
};
FileResult<ParentFolder> open_parent_beneath(const std::filesystem::path& root,
                                             const std::filesystem::path& relative);

// Opens `name` in the folder `dir` without following a link in its place (ELOOP), creating it
// with `mode` when `flags` has O_CREAT.
FileResult<FileDescriptor> open_in(int dir, const std::string& name, int flags, mode_t mode = 0666);

// Creates every missing folder of `relative` beneath `root`, following no link on the way.
FileResult<void> make_folders_beneath(const std::filesystem::path& root,
                                      const std::filesystem::path& relative, mode_t mode = 0777);

// Removes `name` in `dir` and, when it is a folder, all it holds; links are removed, never
// followed.
FileResult<void> remove_all_in(int dir, const std::string& name);

// The path the descriptor names now, from the kernel (/proc/self/fd/N): links resolved.
FileResult<std::filesystem::path> real_path(int fd);

// The whole content from the current position, and a write of all of `bytes`.
FileResult<std::string> read_all(int fd);
FileResult<void> write_all(int fd, std::string_view bytes);

namespace detail {
// Tests: take the walk used where the kernel lacks openat2.
void force_walk(bool on);
}  // namespace detail

}  // namespace safe_open
}  // namespace zephyn
