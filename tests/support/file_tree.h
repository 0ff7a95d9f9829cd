// Generated directory trees for tests and benchmarks of the directory scanner.
#pragma once

#include <cstdint>
#include <filesystem>

namespace zephyn::testing {

struct TreeSpec {
  std::size_t folders = 1;           // folders d0 ... under the root, each two levels deep
  std::size_t files_per_folder = 0;  // files f0 ... in each folder
  std::size_t bytes_per_file = 1;
};

struct TreeTotals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Creates the tree under `root` (made if missing): folder i is root/g{i % 16}/d{i}.
TreeTotals make_tree(const std::filesystem::path& root, const TreeSpec& spec);

}  // namespace zephyn::testing
