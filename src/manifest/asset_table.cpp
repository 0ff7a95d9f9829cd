/*
 * Holds the compressed front-end entries sorted by key and decompresses one entry on each get. The
 * constructor's sort is what lets find binary-search with lower_bound, and get and compressed both
 * go through find. embedded_asset_table builds the table once, on its first call, from the
 * compiled-in index, with spans pointing straight into the blob.
 */
#include "manifest/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>

#include "manifest/asset_embedded.h"

namespace zephyn::manifest {

std::optional<Bytes> brotli_decompress(std::span<const std::uint8_t> compressed,
                                       std::optional<std::size_t> expected_size) {
  // Example: an expected size of 10 makes an 11-byte buffer. A stream of exactly 10 bytes
  // succeeds; one of 11 fills the spare byte and fails the size test; a longer one fails the call
  // itself for lack of room.
  if (expected_size) {
    // One pass into a buffer of the final size; one byte more tells a longer stream apart.
    Bytes out(*expected_size + 1);
    std::size_t decoded = out.size();
    if (BrotliDecoderDecompress(compressed.size(), compressed.data(), &decoded, out.data()) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != *expected_size) {
      return std::nullopt;
    }
    out.resize(decoded);
    return out;
  }
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  Bytes out;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    // With no output buffer the decoder keeps its output internally, and TakeOutput drains it. The
    // loop repeats only while the decoder reports that it needs room, so a truncated stream ends
    // needing more input and fails the check below.
    std::size_t available_out = 0;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, nullptr,
                                           nullptr);
    std::size_t chunk = 0;
    while (const std::uint8_t* data = BrotliDecoderTakeOutput(state, &chunk)) {
      if (chunk == 0) break;
      out.insert(out.end(), data, data + chunk);
    }
  }
  BrotliDecoderDestroyInstance(state);
  // Input left over after the end of the stream means the entry is not one Brotli stream.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

AssetTable::AssetTable(std::vector<Entry> entries, std::vector<std::string_view> script_hashes,
                       std::map<std::string, std::vector<std::string>, std::less<>> page_hashes)
    : entries_(std::move(entries)),
      script_hashes_(std::move(script_hashes)),
      page_hashes_(std::move(page_hashes)) {
  // Keys are compared by their bytes. When keys repeat, find returns the first of the equal
  // entries in sorted order.
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });
}

const AssetTable::Entry* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& entry, std::string_view k) { return entry.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<Bytes> AssetTable::get(std::string_view key) const {
  const Entry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  return brotli_decompress(entry->compressed, entry->size);
}

std::optional<std::span<const std::uint8_t>> AssetTable::compressed(std::string_view key) const {
  const Entry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  return entry->compressed;
}

// Table-wide hashes come first, then the page's own; a page with no entry gets only the table-wide
// ones.
std::vector<std::string> AssetTable::script_hashes(std::string_view page_key) const {
  std::vector<std::string> out(script_hashes_.begin(), script_hashes_.end());
  if (auto it = page_hashes_.find(page_key); it != page_hashes_.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

const AssetTable& embedded_asset_table() {
  // A function-local static is initialised once, even when the first calls happen at the same
  // time. No page hashes are given here, and each entry keeps the index's raw_size.
  static const AssetTable table = [] {
    const embedded::Index& index = embedded::index();
    std::vector<AssetTable::Entry> entries;
    entries.reserve(index.entries.size());
    for (const embedded::EntryIndex& e : index.entries) {
      entries.push_back(
          {e.key, std::span<const std::uint8_t>(index.blob + e.offset, e.size), e.raw_size});
    }
    return AssetTable(std::move(entries), std::vector<std::string_view>(index.script_hashes.begin(),
                                                                        index.script_hashes.end()));
  }();
  return table;
}

}  // namespace zephyn::manifest
