// get_files_meta on a temporary tree: the "/"-only path rules, extensions, the MIME table,
// presence on disk with links followed, and web addresses that never reach the disk.
#include "common/files_meta.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "oauth/command_app.h"
#include "support/temp_dir.h"

namespace zephyn::common {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds the docs folder with four oddly named files, a dangling link, a link to docs, and folders
// whose relative paths match the web addresses once "//" collapses to "/". Then it moves the
// working directory into root_ so relative lookups land there, and TearDown moves it back.
class FilesMeta : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "docs");
    for (const char* name : {"report.PDF", ".profile", "archive.tar.gz", "a."})
      std::ofstream(root_ / "docs" / name) << "x";
    // missing.txt is never created, so following this link finds nothing and the entry reports
    // exists as false.
    fs::create_symlink(root_ / "missing.txt", root_ / "dangling.txt");
    fs::create_symlink(root_ / "docs", root_ / "linked");
    // Web addresses and a capitalised scheme, as the disk would read them from root_.
    fs::create_directories(root_ / "https:/h/img");
    fs::create_directories(root_ / "HTTPS:/h/img");
    std::ofstream(root_ / "https:/h/img/a.png") << "x";
    std::ofstream(root_ / "HTTPS:/h/img/a.png") << "x";
    // The previous working directory is kept so TearDown can restore it before the next test runs.
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  std::string at(const std::string& rel) const { return (root_ / rel).string(); }

  testing::TempDir tmp_{"zephyn-files-meta"};
  // Initialised from tmp_, which is declared first and so is already constructed at this point.
  fs::path root_ = tmp_.path();
  fs::path old_cwd_;
};

TEST_F(FilesMeta, DescribesEachPathByTheSlashRules) {
  struct Case {
    std::string path;
    std::string name, file_type, mime_type;
    bool exists;
  };
  const std::string octet = "application/octet-stream";
  const std::vector<Case> cases = {
      // A web address is never looked up, though the same text resolves on disk here.
      {"https://h/img/a.png", "a.png", "png", "image/png", false},
      {"HTTPS://h/img/a.png", "a.png", "png", "image/png", true},
      {at("docs/report.PDF"), "report.PDF", "PDF", "application/pdf", true},
      {at("docs/.profile"), ".profile", "", octet, true},
      {at("docs/archive.tar.gz"), "archive.tar.gz", "gz", "application/gzip", true},
      {at("docs/a."), "a.", "", octet, true},
      {at("docs/"), "docs", "", octet, true},
      {at("docs/."), "docs", "", octet, true},
      {at("linked/report.PDF"), "report.PDF", "PDF", "application/pdf", true},
      {at("docs/.."), "", "", octet, true},
      {"/", "", "", octet, true},
      {"", "", "", octet, false},
      {at("dangling.txt"), "dangling.txt", "txt", "text/plain", false},
      {at("docs/README"), "README", "", octet, false},
      // Backslashes separate nothing here.
      {"C:\\docs\\a.PDF", "C:\\docs\\a.PDF", "PDF", "application/pdf", false},
      // A NUL byte is part of the text, never the end of a shorter path that exists.
      {at("docs/report.PDF") + std::string("\0.x", 3), std::string("report.PDF\0.x", 13), "x",
       octet, false},
  };
  // path must come back exactly as given, including the NUL byte and the backslashes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FileMeta m = describe_path(c.path);
    EXPECT_EQ(m.name, c.name);
    EXPECT_EQ(m.path, c.path);
    EXPECT_EQ(m.file_type, c.file_type);
    EXPECT_EQ(m.mime_type, c.mime_type);
    EXPECT_EQ(m.exists, c.exists);
  }
}

// The extension lookup ignores letter case; an empty or unknown extension gives
// application/octet-stream.
TEST(MimeTable, IgnoresLetterCaseAndFallsBack) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pdf", "application/pdf"},
      {"Pdf", "application/pdf"},
      {"JPG", "image/jpeg"},
      {"zip", "application/zip"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"MP4", "video/mp4"},
      {"mp3", "audio/mpeg"},
      {"txt", "text/plain"},
      {"", "application/octet-stream"},
      {"unknownext", "application/octet-stream"},
  };
  for (const auto& [ext, mime] : cases) EXPECT_EQ(mime_type_for(ext), mime) << ext;
}

// Replies keep the request order and repeat duplicates; a web address ending in "/" is named by
// its last component; an empty list gives an empty reply; a non-string element fails the whole
// call with an error naming the argument and the command.
TEST_F(FilesMeta, CommandRepliesWithRecordsInOrder) {
  command::test::CommandApp app;
  const std::string report = at("docs/report.PDF");
  EXPECT_EQ(
      app.call("get_files_meta", {{"filesPath", {report, "https://h/x/", report}}}),
      "{\"ok\":[" +
          zephyn::json::encode(FileMeta{"report.PDF", report, "PDF", "application/pdf", true}) +
          R"(,{"name":"x","path":"https://h/x/","file_type":"","mime_type":"application/octet-stream","exists":false},)" +
          zephyn::json::encode(FileMeta{"report.PDF", report, "PDF", "application/pdf", true}) +
          "]}");
  EXPECT_EQ(app.call("get_files_meta", {{"filesPath", json::array()}}), R"({"ok":[]})");
  EXPECT_EQ(app.call("get_files_meta", {{"filesPath", {1}}}),
            json({{"error",
                   "invalid args `filesPath` for command `get_files_meta`: invalid type: integer "
                   "`1`, expected a string"}})
                .dump());
}

}  // namespace
}  // namespace zephyn::common
