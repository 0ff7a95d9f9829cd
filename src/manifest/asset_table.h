// The front end held inside the program: files by absolute URL path ("/index.html"), each
// compressed with Brotli, plus the 'sha256-...' hashes of the scripts. Read-only and shared
// by every webview without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zephyn::manifest {

using Bytes = std::vector<std::uint8_t>;

// Brotli-decompresses `compressed` into a fresh buffer; nullopt when the data is corrupt or,
// with `expected_size`, decompresses to another size.
std::optional<Bytes> brotli_decompress(std::span<const std::uint8_t> compressed,
                                       std::optional<std::size_t> expected_size = std::nullopt);

class AssetTable {
 public:
  struct Entry {
    std::string_view key;
    std::span<const std::uint8_t> compressed;
    // The size once decompressed, when known: the buffer is then made once, at its size.
    std::optional<std::size_t> size;
  };

  AssetTable() = default;
  // `entries` and the hashes must outlive the table (they are constants of the program,
  // or buffers a test keeps alive). Entries need not be sorted.
  AssetTable(std::vector<Entry> entries, std::vector<std::string_view> script_hashes,
             std::map<std::string, std::vector<std::string>, std::less<>> page_hashes = {});

  // Nothing to prepare: the table is a constant.
  void setup() const {}

  // The file's bytes, decompressed anew for each call; nullopt when the key is not here.
  std::optional<Bytes> get(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The stored (compressed) bytes, shared by files of equal content.
  std::optional<std::span<const std::uint8_t>> compressed(std::string_view key) const;

  // Every entry in key order, with its compressed bytes.
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

  // The script hashes followed by the page's own hashes.
  std::vector<std::string> script_hashes(std::string_view page_key) const;
  const std::vector<std::string_view>& all_script_hashes() const { return script_hashes_; }

 private:
  const Entry* find(std::string_view key) const;

  std::vector<Entry> entries_;
  std::vector<std::string_view> script_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

// The front end of this build; made on first use, then read-only.
const AssetTable& embedded_asset_table();

}  // namespace zephyn::manifest
