/*
 * Tests opening, creating and removing files confined to a scope folder. No `..` step, absolute
 * path or symbolic link may reach the private folder beside the scope, or any other place outside
 * it. The fixture builds a tree holding a link of each kind, and each test is instantiated twice:
 * the bool parameter goes to force_walk to choose between openat2 and the fallback walk. After
 * each test, the private folder's content and entry count show whether anything was read or
 * planted there.
 */
#include "base/safe_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace zephyn::safe_open {
namespace {

namespace fs = std::filesystem;

// A scope folder with a file, a folder and links of every kind, and a private folder beside
// it; each test runs once with openat2 and once with the walk used where the kernel lacks it.
class SafeOpen : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // TearDown sets force_walk back to false, so a test outside this suite starts without the walk
    // forced.
    detail::force_walk(GetParam());
    root_ = base_ / "scope";
    fs::create_directories(root_ / "inner");
    fs::create_directories(base_ / "private");
    write(root_ / "inner" / "note.txt", "inside");
    write(base_ / "private" / "key", "SECRET");
    // These are four escape routes: an absolute link to the private folder, a relative link that
    // climbs with `..`, a file link straight to the key, and /proc/self/root, which leads to the
    // root of the file system.
    fs::create_directory_symlink(base_ / "private", root_ / "absolute");
    fs::create_directory_symlink("../private", root_ / "relative");
    fs::create_symlink(base_ / "private" / "key", root_ / "key-link");
    fs::create_symlink("/proc/self/root", root_ / "magic");
  }
  void TearDown() override { detail::force_walk(false); }

  static void write(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The private folder exactly as the fixture made it.
  void expect_private_untouched() const {
    EXPECT_EQ(read(base_ / "private" / "key"), "SECRET");
    // The count of exactly one entry catches a file created inside the private folder through a
    // link, not just a change to the key.
    EXPECT_EQ(std::distance(fs::directory_iterator(base_ / "private"), fs::directory_iterator{}),
              1);
  }

  zephyn::testing::TempDir dir_{"zephyn-safe-open"};
  // base_ is a reference into dir_, so dir_ has to be declared first; reordering these members
  // would bind base_ to an unconstructed object.
  const fs::path& base_ = dir_.path();
  fs::path root_;
};

TEST_P(SafeOpen, ReadsInsideAndNothingALinkLeadsOutTo) {
  auto fd = open_beneath(root_, "inner/./note.txt", O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(*read_all(fd->get()), "inside");
  EXPECT_EQ(*real_path(fd->get()), fs::canonical(root_ / "inner" / "note.txt"));

  // Each path reaches the private key or a system file by a different route. The two modes can
  // refuse the same path with different error codes, so any of the three is accepted.
  for (const char* outside : {"absolute/key", "relative/key", "key-link", "magic/etc/hostname",
                              "../private/key", "inner/../../private/key", "/etc/hostname"}) {
    SCOPED_TRACE(outside);
    auto refused = open_beneath(root_, outside, O_RDONLY);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error() == std::errc::cross_device_link ||
                refused.error() == std::errc::too_many_symbolic_link_levels ||
                refused.error() == std::errc::not_a_directory)
        << refused.error().message();
  }
  // A file that is missing inside the scope reports ENOENT, which tells it apart from the refusals
  // above.
  auto missing = open_beneath(root_, "inner/none.txt", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST_P(SafeOpen, CreatesOnlyInsideAndNeverThroughALink) {
  // open_parent_beneath returns the descriptor of the parent folder and the last path component.
  // The file is then created relative to that descriptor, so no path is resolved a second time.
  auto parent = open_parent_beneath(root_, "inner/new.txt");
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->name, "new.txt");
  auto fd = open_in(parent->folder.get(), parent->name, O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_all(fd->get(), "made"));
  EXPECT_EQ(read(root_ / "inner" / "new.txt"), "made");

  // A link in the file's own place is not written through.
  auto top = open_parent_beneath(root_, "key-link");
  ASSERT_TRUE(top);
  // The parent of key-link is the scope itself, so opening that parent succeeds. It is the final
  // open of the link's own name that fails, with ELOOP.
  auto through = open_in(top->folder.get(), top->name, O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), std::errc::too_many_symbolic_link_levels);
  // Nor is a folder reached through one.
  EXPECT_FALSE(open_parent_beneath(root_, "absolute/planted"));
  EXPECT_FALSE(open_parent_beneath(root_, "relative/planted"));
  // make_folders_beneath refuses as soon as a path component is a link, and the same call through
  // a real folder creates both levels.
  EXPECT_FALSE(make_folders_beneath(root_, "absolute/a/b"));
  ASSERT_TRUE(make_folders_beneath(root_, "inner/a/b"));
  EXPECT_TRUE(fs::is_directory(root_ / "inner" / "a" / "b"));
  expect_private_untouched();
}

TEST_P(SafeOpen, RemovesLinksNotWhatTheyLeadTo) {
  auto parent = open_parent_beneath(root_, ".");
  // "." resolves to the scope itself, which has no parent inside the scope, so no folder and name
  // pair can be returned.
  EXPECT_FALSE(parent);  // the root has no place beneath itself
  // An empty path opens the scope itself as an O_PATH folder descriptor, which remove_all_in then
  // works relative to.
  auto base = open_beneath(root_, "", O_PATH | O_DIRECTORY);
  ASSERT_TRUE(base);
  ASSERT_TRUE(remove_all_in(base->get(), "inner"));
  // Removing "absolute" and "key-link" deletes the links themselves; expect_private_untouched then
  // shows that what they point to is still there.
  ASSERT_TRUE(remove_all_in(base->get(), "absolute"));
  ASSERT_TRUE(remove_all_in(base->get(), "key-link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "inner")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "absolute")));
  expect_private_untouched();
  // A second removal of a name that is already gone reports ENOENT rather than success.
  auto missing = remove_all_in(base->get(), "inner");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// The name generator maps true to "Walk" and false to "Openat2", so a failure report shows which
// mode failed.
INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, SafeOpen, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace zephyn::safe_open
