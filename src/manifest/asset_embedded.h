// The index of the front end compiled into the program: written by scripts/build_assets.py,
// read through AssetTable (asset_table.h). Nothing else should need this header.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace zephyn::manifest::embedded {

// One file: its URL path and where its compressed bytes sit in the blob. Files with equal
// content point at the same bytes.
struct EntryIndex {
  std::string_view key;
  std::size_t offset;
  std::size_t size;      // compressed
  std::size_t raw_size;  // once decompressed
};

struct Index {
  const unsigned char* blob;
  std::size_t blob_size;
  std::span<const EntryIndex> entries;  // ordered by the keys' bytes
  std::span<const std::string_view> script_hashes;
  std::size_t stored_count;  // distinct stored contents
};

const Index& index();

}  // namespace zephyn::manifest::embedded
