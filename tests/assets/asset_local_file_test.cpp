#include "manifest/asset_local_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/link_flipper.h"
#include "support/temp_dir.h"

namespace zephyn::manifest {
namespace {

namespace fs = std::filesystem;

// A downloads folder inside the scope, a private folder beside it outside the scope.
class LocalFileScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "Downloads" / "deep");
    fs::create_directories(root_ / "private");
    write(root_ / "Downloads" / "photo one.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    write(root_ / "Downloads" / "deep" / "clip.mp3", "ID3\x04\0\0\0\0\0\0");
    write(root_ / "Downloads" / "\xE7\xAC\x91.svg", "<svg/>");
    write(root_ / "private" / "secret.txt", "secret");
    fs::create_symlink(root_ / "private" / "secret.txt", root_ / "Downloads" / "link.txt");
    dirs_ = {{"$DOWNLOAD", root_ / "Downloads"}};
  }

  static void write(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string url(std::string_view rest) const { return root_.string() + std::string(rest); }

  testing::TempDir tmp_{"zephyn-local-file"};
  fs::path root_ = tmp_.path();
  BaseDirectories dirs_;
};

TEST_F(LocalFileScheme, ServesFilesInsideTheScopeWithTheirMediaType) {
  const struct {
    std::string path;
    fs::path file;
    const char* mime;
  } cases[] = {
      {url("/Downloads/photo%20one.png"), root_ / "Downloads" / "photo one.png", "image/png"},
      {url("/Downloads/photo one.png?t=1"), root_ / "Downloads" / "photo one.png", "image/png"},
      {url("/Downloads/deep/clip.mp3"), root_ / "Downloads" / "deep" / "clip.mp3", "audio/mpeg"},
      {url("/Downloads/%E7%AC%91.svg"), root_ / "Downloads" / "\xE7\xAC\x91.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const LocalFileAnswer answer = local_file_answer(c.path, dirs_);
    EXPECT_EQ(answer.status, 200) << answer.message;
    EXPECT_EQ(answer.file, c.file);
    EXPECT_EQ(answer.mime_type, c.mime);
  }
}

TEST_F(LocalFileScheme, RefusesEverythingElse) {
  const struct {
    std::string path;
    int status;
  } cases[] = {
      {url("/private/secret.txt"), 403},
      {url("/Downloads/../private/secret.txt"), 403},
      {url("/Downloads/%2E%2E/private/secret.txt"), 403},
      {url("/Downloads/link.txt"), 403},  // a link inside the scope pointing out of it
      {"/etc/passwd", 403},
      {url("/Downloads"), 403},  // the base folder itself is not below itself
      {url("/Downloads/missing.png"), 404},
      {url("/Downloads/deep"), 404},  // a folder is not a file
      {"relative/photo.png", 400},
      {url("/Downloads/photo%00one.png"), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const LocalFileAnswer answer = local_file_answer(c.path, dirs_);
    EXPECT_EQ(answer.status, c.status) << answer.message;
    EXPECT_TRUE(answer.file.empty());
    EXPECT_FALSE(answer.message.empty());
  }
  EXPECT_EQ(
      local_file_answer(url("/private/secret.txt"), dirs_).message.rfind("forbidden path: ", 0),
      0u);
}

// A folder in the scope keeps trading places with a link to the private folder: whatever the
// timing, the file handed over is the one inside, never the private one of the same name.
TEST_F(LocalFileScheme, AFolderSwappedForALinkNeverServesTheFileOutside) {
  fs::create_directories(root_ / "Downloads" / "flip");
  write(root_ / "Downloads" / "flip" / "secret.txt", "inside");
  testing::LinkFlipper flipper(root_ / "Downloads" / "flip", root_ / "private");
  int served = 0;
  for (int i = 0; i < 2000; ++i) {
    const LocalFileAnswer answer = local_file_answer(url("/Downloads/flip/secret.txt"), dirs_);
    if (answer.status != 200) {
      EXPECT_TRUE(answer.status == 403 || answer.status == 404) << answer.status;
      continue;
    }
    ++served;
    ASSERT_TRUE(answer.opened && answer.opened->valid());
    char buf[16] = {};
    const ssize_t n = ::pread(answer.opened->get(), buf, sizeof buf, 0);
    ASSERT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "inside") << i;
    // Served from the real folder, whichever of the two names it had at that moment.
    ASSERT_EQ(answer.file.parent_path().parent_path(), root_ / "Downloads");
  }
  EXPECT_GT(flipper.swaps(), 0u);
  RecordProperty("served", served);
}

TEST(PercentDecodeBytes, KeepsRawBytesAndMalformedEscapes) {
  EXPECT_EQ(percent_decode_bytes("/a%20b"), "/a b");
  EXPECT_EQ(percent_decode_bytes("/%ff%FE"), "/\xff\xfe");  // not UTF-8, kept as bytes
  EXPECT_EQ(percent_decode_bytes("/%zz%4"), "/%zz%4");
  EXPECT_EQ(percent_decode_bytes("%"), "%");
}

}  // namespace
}  // namespace zephyn::manifest
