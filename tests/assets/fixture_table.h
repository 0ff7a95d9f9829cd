// A small asset table built in the test from plain contents, for cases the real front end
// does not have (missing index page, odd names, corrupt entries).
#pragma once

#include <brotli/encode.h>

#include <deque>
#include <string>
#include <vector>

#include "manifest/asset_table.h"

namespace zephyn::manifest::testing {

inline Bytes compress(std::string_view content) {
  Bytes out(BrotliEncoderMaxCompressedSize(content.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        content.size(), reinterpret_cast<const std::uint8_t*>(content.data()),
                        &size, out.data());
  out.resize(size);
  return out;
}

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class FixtureTable {
 public:
  // Adds a file stored compressed, as the build step stores it.
  FixtureTable& file(std::string key, std::string_view content) {
    return raw(std::move(key), compress(content));
  }
  // Adds an entry whose stored bytes are taken as they are; `size` is the size it claims
  // once decompressed (none: unknown).
  FixtureTable& raw(std::string key, Bytes stored, std::optional<std::size_t> size = std::nullopt) {
    keys_.push_back(std::move(key));
    stored_.push_back(std::move(stored));
    sizes_.push_back(size);
    return *this;
  }

  AssetTable table() const {
    std::vector<AssetTable::Entry> entries;
    for (std::size_t i = 0; i < keys_.size(); ++i)
      entries.push_back({keys_[i], stored_[i], sizes_[i]});
    return AssetTable(std::move(entries), {});
  }

 private:
  std::deque<std::string> keys_;  // deque: entries keep pointing at stable storage
  std::deque<Bytes> stored_;
  std::deque<std::optional<std::size_t>> sizes_;
};

}  // namespace zephyn::manifest::testing
