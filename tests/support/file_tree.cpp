/*
 * Builds and removes directory trees for scanner tests. make_tree lays out a wide tree by full
 * paths, make_chain goes down one folder at a time through descriptors so no long path is ever
 * handed to the system, and remove_deep takes a tree apart the same way. Every file holds
 * bytes_per_file copies of 'x', and the totals count files and content bytes only, never folders.
 */
#include "support/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zephyn::testing {

TreeTotals make_tree(const std::filesystem::path& root, const TreeSpec& spec) {
  TreeTotals totals;
  const std::vector<char> content(spec.bytes_per_file, 'x');
  for (std::size_t i = 0; i < spec.folders; ++i) {
    // Folders are spread over at most 16 groups by i % 16: with 20 folders, d3 and d19 both land
    // in g3.
    const auto dir = root / ("g" + std::to_string(i % 16)) / ("d" + std::to_string(i));
    std::filesystem::create_directories(dir);
    for (std::size_t j = 0; j < spec.files_per_folder; ++j) {
      const auto file = dir / ("f" + std::to_string(j));
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error("cannot create " + file.string());
      // Empty content skips the write, so bytes_per_file 0 gives empty files; a short write counts
      // as failure, and the descriptor is closed before the throw.
      const bool ok = content.empty() || ::write(fd, content.data(), content.size()) ==
                                             static_cast<ssize_t>(content.size());
      ::close(fd);
      if (!ok) throw std::runtime_error("cannot write " + file.string());
      ++totals.files;
      totals.bytes += content.size();
    }
  }
  return totals;
}

namespace {

void write_file_at(int dir, const std::string& name, const std::vector<char>& content) {
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + name);
  const bool ok = content.empty() || ::write(fd, content.data(), content.size()) ==
                                         static_cast<ssize_t>(content.size());
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + name);
}

// Empties the folder `fd` (which it closes) depth first.
void empty_folder(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::pair<std::string, bool>> entries;
  // Names are gathered first and removed only after the listing ends, so nothing is unlinked while
  // readdir is still walking the same stream.
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link to a folder count as a plain entry, unlinked rather than
    // followed; a failed fstatat also treats the entry as a file.
    const bool folder =
        ::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    entries.emplace_back(name, folder);
  }
  for (const auto& [name, folder] : entries) {
    if (folder) {
      const int sub =
          ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // The nested call takes over and closes the child descriptor; if the child cannot be opened,
      // the removal below fails and the entry stays.
      if (sub >= 0) empty_folder(sub);
    }
    ::unlinkat(::dirfd(dir), name.c_str(), folder ? AT_REMOVEDIR : 0);
  }
  ::closedir(dir);
}

}  // namespace

TreeTotals make_chain(const std::filesystem::path& root, std::size_t depth, std::size_t name_length,
                      std::size_t files, std::size_t bytes_per_file) {
  std::filesystem::create_directories(root);
  TreeTotals totals;
  const std::vector<char> content(bytes_per_file, 'x');
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + root.string());
  // Every level has the same name: depth 3 and name_length 4 give root/dddd/dddd/dddd.
  const std::string folder(name_length, 'd');
  for (std::size_t level = 0; level < depth; ++level) {
    // mkdirat fails on an existing folder, so the chain must not already be there.
    if (::mkdirat(fd, folder.c_str(), 0755) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot make a folder at level " + std::to_string(level));
    }
    // The parent is closed once the child is open, so only the current level's descriptor stays
    // open, however deep the chain.
    const int sub = ::openat(fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (sub < 0) throw std::runtime_error("cannot open level " + std::to_string(level));
    fd = sub;
    for (std::size_t j = 0; j < files; ++j) {
      write_file_at(fd, "f" + std::to_string(j), content);
      ++totals.files;
      totals.bytes += content.size();
    }
  }
  ::close(fd);
  return totals;
}

void remove_deep(const std::filesystem::path& root) {
  // Errors are ignored throughout: a missing root does nothing, and a root that is a symbolic link
  // is not opened, so nothing behind it is emptied.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) empty_folder(fd);
  ::rmdir(root.c_str());
}

}  // namespace zephyn::testing
