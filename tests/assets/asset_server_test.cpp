/*
 * Checks get_asset, asset_key and asset_mime_type, which together turn a webview request path into
 * an answer from an AssetTable. Most cases send a path through get_asset, against either the
 * embedded front-end table or a FixtureTable built in the test, and compare the chosen key, media
 * type and body. Key normalisation and type sniffing are then checked on their own. Bodies from
 * the embedded table are compared with the files under ZEPHYN_FRONTEND_DIST, so those files must
 * be present when the tests run.
 */
#include "manifest/asset_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "assets/fixture_table.h"

namespace zephyn::manifest {
namespace {

using testing::bytes;
using testing::FixtureTable;

// Appends the key to ZEPHYN_FRONTEND_DIST, so keys must start with "/". A file that can't be
// opened reads as an empty Bytes, which then fails to match any non-empty body.
Bytes read_dist(const std::string& key) {
  std::ifstream in(std::string(ZEPHYN_FRONTEND_DIST) + key, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One request: the path as sent, the key it must resolve to, and that key's expected media type.
struct ServeCase {
  const char* path;
  const char* key;
  const char* mime;
};

// Requests a webview makes to the application's own origin, answered from the real table.
TEST(AssetServer, ServesTheEmbeddedFrontEnd) {
  // Unknown routes, a missing script and a path climbing with ".." all end at "/index.html". Query
  // and fragment are dropped, one trailing "/" is ignored, and backslashes and percent escapes are
  // normalised before the lookup.
  const ServeCase cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/login", "/index.html", "text/html"},
      {"/login/", "/index.html", "text/html"},
      {"/tray", "/index.html", "text/html"},
      {"/notify", "/index.html", "text/html"},
      {"/capture", "/index.html", "text/html"},
      {"/checkupdate", "/index.html", "text/html"},
      {"/home?from=tray#top", "/index.html", "text/html"},
      {"/nope.js", "/index.html", "text/html"},
      {"/../../etc/passwd", "/index.html", "text/html"},
      {"/sound/message.mp3", "/sound/message.mp3", "audio/mpeg"},
      {"/sound/message.mp3/", "/sound/message.mp3", "audio/mpeg"},
      {"/sound/bell.mp3", "/sound/bell.mp3", "audio/mpeg"},
      {"/sound%2Fbell%2emp3", "/sound/bell.mp3", "audio/mpeg"},
      {"\\sound\\bell.mp3", "/sound/bell.mp3", "audio/mpeg"},
      {"/file/pdf.svg", "/file/pdf.svg", "image/svg+xml"},
      {"/file/%70df.svg", "/file/pdf.svg", "image/svg+xml"},
      {"/logo.svg", "/logo.svg", "image/svg+xml"},
      {"/app.js", "/app.js", "text/javascript"},
      {"/style.css", "/style.css", "text/css"},
  };
  const AssetTable& table = embedded_asset_table();
  for (const ServeCase& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<AssetResponse> response = get_asset(table, c.path);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->key, c.key);
    EXPECT_EQ(response->mime_type, c.mime);
    EXPECT_EQ(response->body, read_dist(c.key));
    // Names are lowered byte by byte, so the header is caught in any case spelling.
    for (const auto& [name, value] : response->headers) {
      std::string lower = name;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_NE(lower, "content-security-policy");
    }
  }
}

// A miss is retried as the key plus ".html" and as the key plus "/index.html" before the single
// page is used. "/guide.txt" shows that an exact match wins, and "/DOCS.html" shows that lookup is
// case-sensitive.
TEST(AssetServer, FallsBackThroughHtmlAndIndexPagesToTheSinglePage) {
  FixtureTable fixture;
  fixture.file("/index.html", "<p>page</p>")
      .file("/docs.html", "<p>docs</p>")
      .file("/guide/index.html", "<p>guide</p>")
      .file("/guide.txt", "plain")
      .file("/emoji/\xE7\xAC\x91.svg", "<svg/>")
      .file("/odd name+%.txt", "odd");
  const AssetTable table = fixture.table();
  const std::pair<const char*, const char*> cases[] = {
      {"/docs", "/docs.html"},
      {"/docs/", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/guide.txt", "/guide.txt"},
      {"/guide/missing", "/index.html"},
      {"/emoji/%E7%AC%91.svg", "/emoji/\xE7\xAC\x91.svg"},
      {"/emoji/%e7%ac%91.svg", "/emoji/\xE7\xAC\x91.svg"},
      {"/odd%20name%2B%25.txt", "/odd name+%.txt"},
      {"/odd name+%.txt", "/odd name+%.txt"},
      {"/DOCS.html", "/index.html"},
  };
  for (const auto& [path, key] : cases) {
    const std::optional<AssetResponse> response = get_asset(table, path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->key, key) << path;
  }
}

// Without "/index.html" there is nothing to fall back to, so a miss yields no response. The
// trailing "/" is still stripped from an existing file.
TEST(AssetServer, TableWithoutIndexPageLeavesAMissUnanswered) {
  FixtureTable fixture;
  fixture.file("/a.txt", "a");
  const AssetTable table = fixture.table();
  EXPECT_FALSE(get_asset(table, "/b.txt"));
  EXPECT_FALSE(get_asset(table, "/"));
  ASSERT_TRUE(get_asset(table, "/a.txt/"));
}

// After decoding, bytes that don't form valid UTF-8 are replaced by one fixed three-byte sequence,
// as "%ff" and the lone "%C3" show. Malformed escapes stay literal and case is kept.
TEST(AssetKey, NormalisesRequestPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"//", ""},  // only one trailing "/" goes; what is left has no component
      {"/a/b/", "/a/b"},
      {"/a\\b", "/a/b"},
      {"\\a\\b\\", "/a/b"},
      {"//a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/a/../b"},  // kept literally: no key holds "..", so it can only miss
      {"/a%2Fb", "/a/b"},
      {"/a%5Cb", "/a/b"},
      {"/%E4%BD%A0%E5%A5%BD", "/\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"/%ff.png", "/\xEF\xBF\xBD.png"},
      {"/%C3", "/\xEF\xBF\xBD"},
      {"/%zz%", "/%zz%"},
      {"/%4", "/%4"},
      {"/Index.HTML", "/Index.HTML"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(asset_key(path), key) << path;
}

// A recognised signature beats the extension, as with PNG bytes in "/misnamed.txt". Without one,
// the extension decides case-insensitively, and an unknown or missing extension gives
// application/octet-stream.
TEST(AssetMimeType, SniffsContentThenFallsBackToTheExtension) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::string jpeg("\xFF\xD8\xFF\xE0\0\x10JFIF", 10);
  const std::string webp("RIFF\x24\0\0\0WEBPVP8 ", 16);
  const std::string woff2("wOF2\0\1\0\0", 8);
  const std::string mp3_frame("\xFF\xFB\x90\x64", 4);
  struct Case {
    const char* key;
    std::string content;
    const char* mime;
  } cases[] = {
      {"/a.png", png, "image/png"},
      {"/misnamed.txt", png, "image/png"},
      {"/no-extension", jpeg, "image/jpeg"},
      {"/a.webp", webp, "image/webp"},
      {"/font.woff2", woff2, "font/woff2"},
      {"/id3.mp3", "ID3\x04rest", "audio/mpeg"},
      {"/frame.bin", mp3_frame, "audio/mpeg"},
      {"/icon.svg", png, "image/svg+xml"},  // ".svg" goes by its extension whatever it holds
      {"/icon.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
      {"/page.html", "<!doctype html>", "text/html"},
      {"/script.js", "console.log(1)", "text/javascript"},
      {"/STYLE.CSS", "a{}", "text/css"},
      {"/data.json", "{}", "application/json"},
      {"/notes", "just text", "application/octet-stream"},
      {"/archive.unknownext", "just text", "application/octet-stream"},
      {"/empty.txt", "", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(asset_mime_type(c.key, bytes(c.content)), c.mime);
  }
}

}  // namespace
}  // namespace zephyn::manifest
