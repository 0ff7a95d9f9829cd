#include "support/file_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zephyn::testing {

TreeTotals make_tree(const std::filesystem::path& root, const TreeSpec& spec) {
  TreeTotals totals;
  const std::vector<char> content(spec.bytes_per_file, 'x');
  for (std::size_t i = 0; i < spec.folders; ++i) {
    const auto dir = root / ("g" + std::to_string(i % 16)) / ("d" + std::to_string(i));
    std::filesystem::create_directories(dir);
    for (std::size_t j = 0; j < spec.files_per_folder; ++j) {
      const auto file = dir / ("f" + std::to_string(j));
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error("cannot create " + file.string());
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

}  // namespace zephyn::testing
