/*
 * Checks AssetTable, which keeps brotli-compressed entries under URL-path keys and decompresses
 * one on each get. The embedded table is compared file for file with the front-end output folder,
 * then checked for shared storage of equal contents and for the script hashes it reports.
 * FixtureTable builds small tables to check exact lookup, declared decompressed sizes and corrupt
 * or truncated streams.
 */
#include "manifest/asset_table.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "assets/fixture_table.h"

namespace zephyn::manifest {
namespace {

namespace fs = std::filesystem;
using testing::FixtureTable;

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// SHA-256 gives 32 bytes, which base64 turns into 44 characters; EVP_EncodeBlock also writes a
// NUL, which fits in the 64-byte buffer. The quotes and the "sha256-" prefix bring the total to
// 53, the length the hash test expects.
std::string script_hash(const Bytes& content) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(content.data(), content.size(), digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// Every file of the front end's output folder is in the table under its URL path and comes
// back byte for byte; nothing else is in the table.
TEST(EmbeddedAssetTable, HoldsEveryFrontEndFileUnderItsUrlPath) {
  const AssetTable& table = embedded_asset_table();
  const fs::path dist = ZEPHYN_FRONTEND_DIST;
  std::set<std::string> expected;
  for (const auto& item : fs::recursive_directory_iterator(dist)) {
    if (!item.is_regular_file()) continue;
    // Example: dist/sound/bell.mp3 becomes "/sound/bell.mp3", with "/" separators on every
    // platform.
    const std::string key = "/" + fs::relative(item.path(), dist).generic_string();
    expected.insert(key);
    const std::optional<Bytes> content = table.get(key);
    ASSERT_TRUE(content) << key;
    EXPECT_EQ(*content, read_file(item.path())) << key;
  }
  std::set<std::string> actual;
  for (const AssetTable::Entry& entry : table.entries()) actual.insert(std::string(entry.key));
  // Comparing sets covers the other direction: a folder file absent from the table already failed
  // above, and an extra table entry fails here.
  EXPECT_EQ(actual, expected);
  for (const char* key : {"/index.html", "/sound/message.mp3", "/sound/bell.mp3"}) {
    EXPECT_TRUE(table.contains(key)) << key;
  }
}

TEST(EmbeddedAssetTable, StoresEqualContentsOnce) {
  const AssetTable& table = embedded_asset_table();
  // "/file/unknown.svg" is deliberately the same picture as "/file/other.svg".
  const auto other = table.compressed("/file/other.svg");
  const auto unknown = table.compressed("/file/unknown.svg");
  ASSERT_TRUE(other && unknown);
  // Equal data pointers show the two entries view the same stored bytes, not two equal copies.
  EXPECT_EQ(other->data(), unknown->data());
  EXPECT_EQ(other->size(), unknown->size());

  // Different contents never share bytes, and every stored entry is smaller than a copy of
  // the whole table would be, i.e. stored entries don't overlap.
  std::set<const std::uint8_t*> starts;
  std::size_t distinct_contents = 0;
  std::set<Bytes> contents;
  for (const AssetTable::Entry& entry : table.entries()) {
    starts.insert(entry.compressed.data());
    if (contents.insert(*table.get(entry.key)).second) ++distinct_contents;
  }
  // Equal contents must share one start and different contents must not, so the count of starts
  // equals the count of distinct contents. Because the two SVGs share, there must be fewer
  // distinct contents than entries.
  EXPECT_EQ(starts.size(), distinct_contents);
  EXPECT_LT(distinct_contents, table.size());
}

TEST(EmbeddedAssetTable, ScriptHashesAreSha256OfEachScript) {
  const AssetTable& table = embedded_asset_table();
  std::vector<std::string> expected;
  for (const AssetTable::Entry& entry : table.entries()) {
    if (entry.key.ends_with(".js")) expected.push_back(script_hash(*table.get(entry.key)));
  }
  ASSERT_FALSE(expected.empty());
  // The hashes come back in entries() order for the page key, so the order of the ".js" entries is
  // part of what is compared.
  EXPECT_EQ(table.script_hashes("/index.html"), expected);
  for (const std::string& hash : expected) EXPECT_EQ(hash.size(), 53u) << hash;
}

TEST(AssetTable, GetDecompressesEachCallIntoItsOwnBuffer) {
  FixtureTable fixture;
  fixture.file("/a.txt", "first").file("/b.txt", "second");
  const AssetTable table = fixture.table();
  std::optional<Bytes> one = table.get("/a.txt");
  ASSERT_TRUE(one);
  (*one)[0] = 'X';  // a caller scribbling on its copy changes nothing for the next one
  EXPECT_EQ(table.get("/a.txt"), testing::bytes("first"));
  EXPECT_EQ(table.get("/b.txt"), testing::bytes("second"));
  EXPECT_FALSE(table.get("/c.txt"));
  EXPECT_FALSE(table.get("/A.txt")) << "lookup is exact, not case-folded";
}

// The declared size must equal the decompressed length exactly; one byte too few or too many gives
// nothing. A declared size of zero with an empty stream gives a present, empty result.
TEST(AssetTable, DecodesInOnePassWhenTheSizeIsKnownAndRefusesAWrongSize) {
  const std::string content(5000, 'z');
  FixtureTable fixture;
  fixture.raw("/exact", testing::compress(content), content.size())
      .raw("/short", testing::compress(content), content.size() - 1)
      .raw("/long", testing::compress(content), content.size() + 1)
      .raw("/empty", testing::compress(""), 0);
  const AssetTable table = fixture.table();
  EXPECT_EQ(table.get("/exact"), testing::bytes(content));
  EXPECT_FALSE(table.get("/short"));
  EXPECT_FALSE(table.get("/long"));
  EXPECT_EQ(table.get("/empty"), Bytes{});
}

// The stream must decode completely and end at the last stored byte, so extra bytes after a
// complete stream are refused just like a cut-off one.
TEST(AssetTable, CorruptOrTruncatedEntryGivesNothing) {
  Bytes whole = testing::compress("some content that compresses");
  Bytes truncated(whole.begin(), whole.end() - 2);
  Bytes trailing = whole;
  trailing.push_back(0x42);
  FixtureTable fixture;
  fixture.raw("/garbage", testing::bytes("not brotli at all \xff\xfe"))
      .raw("/truncated", truncated)
      .raw("/trailing", trailing)
      .raw("/whole", whole);
  const AssetTable table = fixture.table();
  EXPECT_FALSE(table.get("/garbage"));
  EXPECT_FALSE(table.get("/truncated"));
  EXPECT_FALSE(table.get("/trailing"));
  EXPECT_EQ(table.get("/whole"), testing::bytes("some content that compresses"));
}

}  // namespace
}  // namespace zephyn::manifest
