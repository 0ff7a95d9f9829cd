// The file-system commands that change files by name (truncate, copy_file, rename): inside and
// outside the scope, with a link at each component, and the copy and rename targets checked
// the way the sources are.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "plugins/fs_fixture.h"

namespace zephyn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every test starts from the fixture's two directories: `in`, the scope, where a.txt holds
// "alpha", and `out`, outside it, where secret.txt holds "SECRET". The second and third tests read
// a.txt as "alpha" without writing it first.
struct FsPaths : testing::FsFixture {
  FsPaths() : FsFixture("zephyn-fs-paths") {}
};

TEST_F(FsPaths, EachCommandWorksInsideTheScopeAndIsRefusedOutside) {
  const std::string a = (in / "a.txt").string();
  // truncate cuts the file to `len` bytes, so "alpha" with len 2 leaves "al".
  EXPECT_EQ(h.call_text("plugin:fs|truncate", {{"path", a}, {"len", 2}}), R"({"ok":null})");
  EXPECT_EQ(read(in / "a.txt"), "al");
  // With no `len` the file is cut to zero bytes.
  EXPECT_EQ(h.call_text("plugin:fs|truncate", {{"path", a}}), R"({"ok":null})");
  EXPECT_EQ(read(in / "a.txt"), "");
  write(in / "a.txt", "alpha");
  // A `len` past the end grows the file: the five bytes of "alpha" and three zero bytes make
  // eight.
  EXPECT_EQ(h.call_text("plugin:fs|truncate", {{"path", a}, {"len", 8}}), R"({"ok":null})");
  // The length argument is needed because the const char* constructor would stop at the first
  // embedded zero byte.
  EXPECT_EQ(read(in / "a.txt"), std::string("alpha\0\0\0", 8));

  write(in / "a.txt", "alpha");
  // Mode 0640 is set on the source so that the copy's mode can be compared with it below.
  fs::permissions(in / "a.txt", fs::perms(0640));
  // copy_file takes absolute paths on both sides and replies ok with null.
  EXPECT_EQ(
      h.call_text("plugin:fs|copy_file", {{"fromPath", a}, {"toPath", (in / "b.txt").string()}}),
      R"({"ok":null})");
  EXPECT_EQ(read(in / "b.txt"), "alpha");
  // The copy carries the source's permission bits, not a default mode.
  EXPECT_EQ(fs::status(in / "b.txt").permissions(), fs::perms(0640));
  // Relative to base directories named for each side.
  EXPECT_EQ(
      h.call_text("plugin:fs|copy_file",
                  {{"fromPath", "a.txt"},
                   {"toPath", "c.txt"},
                   {"options", {{"fromPathBaseDir", "Download"}, {"toPathBaseDir", "Download"}}}}),
      R"({"ok":null})");
  // "Download" as a base directory resolves to `in`, since c.txt appears there.
  EXPECT_EQ(read(in / "c.txt"), "alpha");

  // rename moves the file: the old name is gone and the new one holds the contents.
  EXPECT_EQ(h.call_text("plugin:fs|rename", {{"oldPath", (in / "c.txt").string()},
                                             {"newPath", (in / "d.txt").string()}}),
            R"({"ok":null})");
  EXPECT_FALSE(fs::exists(in / "c.txt"));
  EXPECT_EQ(read(in / "d.txt"), "alpha");
  // The "$DOWNLOAD" spelling resolves as "Download" did, and renaming onto b.txt, which already
  // exists, succeeds.
  EXPECT_EQ(h.call_text(
                "plugin:fs|rename",
                {{"oldPath", "d.txt"},
                 {"newPath", "b.txt"},
                 {"options", {{"oldPathBaseDir", "$DOWNLOAD"}, {"newPathBaseDir", "$DOWNLOAD"}}}}),
            R"({"ok":null})");
  EXPECT_EQ(read(in / "b.txt"), "alpha");

  // Each case names the command, its arguments and the path the refusal must name: a source
  // outside is refused under its own path, a target outside under the target's.
  const fs::path secret = out / "secret.txt";
  const struct {
    const char* command;
    json args;
    fs::path refused;
  } outside[] = {
      {"plugin:fs|truncate", {{"path", secret.string()}}, secret},
      {"plugin:fs|copy_file",
       {{"fromPath", secret.string()}, {"toPath", (in / "x").string()}},
       secret},
      {"plugin:fs|copy_file", {{"fromPath", a}, {"toPath", (out / "x").string()}}, out / "x"},
      {"plugin:fs|rename",
       {{"oldPath", secret.string()}, {"newPath", (in / "x").string()}},
       secret},
      {"plugin:fs|rename", {{"oldPath", a}, {"newPath", (out / "x").string()}}, out / "x"},
      {"plugin:fs|rename",
       {{"oldPath", a}, {"newPath", (in / ".." / ".." / "private" / "x").string()}},
       out / "x"},
  };
  // The path with two ".." components is refused under out/x, so dot-dot segments are folded
  // before the scope check. The command and arguments are streamed so that a failing case can be
  // told apart.
  for (const auto& c : outside) {
    EXPECT_EQ(h.call_text(c.command, c.args), forbidden(c.refused)) << c.command << c.args;
  }
  // No refused case truncated, copied or moved anything: the secret and the source keep their
  // contents, and neither x target exists.
  EXPECT_EQ(read(secret), "SECRET");
  EXPECT_EQ(read(in / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(out / "x"));
  EXPECT_FALSE(fs::exists(in / "x"));
}

// A link out of the scope in each place of a path: the folder on the way, the file itself, the
// copy's or the rename's target. Nothing outside changes.
TEST_F(FsPaths, ALinkAtAnyComponentLeadsNowhereOutside) {
  // way is a directory link from inside the scope to `out`, so in/way/secret.txt reaches the
  // secret through a folder on the way.
  fs::create_directory_symlink(out, in / "way");
  // file-link lies inside the scope but leads to the secret.
  fs::create_symlink(out / "secret.txt", in / "file-link");
  const std::string a = (in / "a.txt").string();
  const std::string via_way = (in / "way/secret.txt").string();
  const std::string file_link = (in / "file-link").string();
  const struct {
    const char* command;
    json args;
  } cases[] = {
      {"plugin:fs|truncate", {{"path", via_way}}},
      {"plugin:fs|truncate", {{"path", file_link}}},
      {"plugin:fs|copy_file", {{"fromPath", via_way}, {"toPath", (in / "y").string()}}},
      {"plugin:fs|copy_file", {{"fromPath", file_link}, {"toPath", (in / "y").string()}}},
      {"plugin:fs|copy_file", {{"fromPath", a}, {"toPath", via_way}}},
      {"plugin:fs|copy_file", {{"fromPath", a}, {"toPath", file_link}}},
      {"plugin:fs|rename", {{"oldPath", via_way}, {"newPath", (in / "y").string()}}},
      {"plugin:fs|rename", {{"oldPath", a}, {"newPath", via_way}}},
      {"plugin:fs|rename", {{"oldPath", a}, {"newPath", file_link}}},
  };
  // Only the presence of an "error" key is checked here, not its wording; the reply is printed on
  // failure.
  for (const auto& c : cases) {
    const json reply = h.call(c.command, c.args);
    EXPECT_TRUE(reply.contains("error")) << c.command << c.args << reply;
  }
  EXPECT_EQ(read(out / "secret.txt"), "SECRET");
  // The link itself is neither replaced nor moved away by the refused copies and renames onto it.
  EXPECT_TRUE(fs::is_symlink(in / "file-link"));
  EXPECT_EQ(read(in / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(in / "y"));
  // A link leading out is outside wherever it lies, even to a rename; one leading inside
  // moves as a link, never what it leads to.
  EXPECT_EQ(h.call_text("plugin:fs|rename",
                        {{"oldPath", file_link}, {"newPath", (in / "moved").string()}}),
            forbidden(in / "file-link"));
  // A link inside the scope that leads to a.txt, which is also inside.
  fs::create_symlink(in / "a.txt", in / "inner-link");
  EXPECT_EQ(h.call_text("plugin:fs|rename", {{"oldPath", (in / "inner-link").string()},
                                             {"newPath", (in / "moved").string()}}),
            R"({"ok":null})");
  // The rename moved the link, which still points at in/a.txt, and left a.txt with its contents.
  EXPECT_TRUE(fs::is_symlink(in / "moved"));
  EXPECT_EQ(fs::read_symlink(in / "moved"), in / "a.txt");
  EXPECT_EQ(read(in / "a.txt"), "alpha");
}

TEST_F(FsPaths, FaultsOfCopyAndTruncateLoseNothing) {
  const std::string a = (in / "a.txt").string();
  // A copy onto itself would empty the file before reading it.
  EXPECT_EQ(h.call("plugin:fs|copy_file", {{"fromPath", a}, {"toPath", a}}),
            json({{"error", "failed to copy file from path: " + a + ", to path: " + a +
                                ": Invalid argument"}}));
  EXPECT_EQ(read(in / "a.txt"), "alpha");
  // An empty directory, used as the source of a copy and as the target of a truncate.
  fs::create_directory(in / "dir");
  // Each refusal has its exact text: the command's phrase, the path or paths given, and the
  // system's error message after a colon. A negative `len` is refused while the arguments are
  // read, so its message names the argument, not a path.
  const struct {
    const char* command;
    json args;
    std::string error;
  } cases[] = {
      {"plugin:fs|copy_file",
       {{"fromPath", (in / "dir").string()}, {"toPath", (in / "z").string()}},
       "failed to copy file from path: " + (in / "dir").string() +
           ", to path: " + (in / "z").string() + ": Invalid argument"},
      {"plugin:fs|copy_file",
       {{"fromPath", (in / "none").string()}, {"toPath", (in / "z").string()}},
       "failed to copy file from path: " + (in / "none").string() +
           ", to path: " + (in / "z").string() + ": No such file or directory"},
      {"plugin:fs|truncate",
       {{"path", (in / "dir").string()}},
       "failed to truncate file at path: " + (in / "dir").string() + ": Is a directory"},
      {"plugin:fs|truncate",
       {{"path", a}, {"len", -1}},
       "invalid args `len` for command `plugin:fs|truncate`: expected a byte count"},
      {"plugin:fs|rename",
       {{"oldPath", (in / "none").string()}, {"newPath", (in / "z").string()}},
       "failed to rename old path: " + (in / "none").string() +
           " to new path: " + (in / "z").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.call(c.command, c.args), json({{"error", c.error}})) << c.command << c.args;
  }
  // No failing copy or rename left a target z behind.
  EXPECT_FALSE(fs::exists(in / "z"));
}

}  // namespace
}  // namespace zephyn
