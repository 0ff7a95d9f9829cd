// Generated directory trees for tests and benchmarks of the directory scanner.
#pragma once

#include <cstddef>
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

// A chain of `depth` folders, one inside the other under `root` (made if missing), each named
// by `name_length` characters, with `files` files of `bytes_per_file` bytes in each of them.
// Made through descriptors: the chain's paths may be longer than the system takes.
TreeTotals make_chain(const std::filesystem::path& root, std::size_t depth, std::size_t name_length,
                      std::size_t files, std::size_t bytes_per_file = 1);

// Removes `root` and everything in it through descriptors, however deep.
void remove_deep(const std::filesystem::path& root);

}  // namespace zephyn::testing
