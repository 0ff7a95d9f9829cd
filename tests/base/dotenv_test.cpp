/*
 * Tests load_dotenv against files written into a fresh temporary tree. Each case writes a .env
 * file, loads it, and compares the process environment for the four ZDT_ variables, which the
 * fixture unsets before and after every test so no value leaks between tests. The cases cover
 * quoting, escapes, comments, substitution and malformed lines, the rule that variables already
 * set keep their value, and the upward search for the nearest directory holding a .env file.
 */
#include "base/dotenv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zephyn {
namespace {

namespace fs = std::filesystem;

// Returns an optional so that an unset variable (nullopt) is told apart from one set to the empty
// string.
std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// A temporary directory tree; the variables the tests use are unset before and after.
class DotenvTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    // Only these four names are reset; a case expecting a variable to stay unset depends on this.
    for (const char* v : {"ZDT_A", "ZDT_B", "ZDT_C", "ZDT_D"}) unsetenv(v);
  }
  // Missing parent directories are created first, so a nested path such as a/.env takes one call.
  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    // Binary mode keeps the text byte for byte, so the CR LF case reaches the parser unchanged.
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  zephyn::testing::TempDir dir_{"zephyn-dotenv"};
  // Declared after dir_, so the directory exists before this reference binds to its path.
  const fs::path& root_ = dir_.path();
};

TEST_F(DotenvTest, ParsesEntries) {
  struct Case {
    const char* name;
    std::string file;
    std::map<std::string, std::optional<std::string>> expected;  // nullopt: stays unset
  };
  const std::vector<Case> cases = {
      {"plain", "ZDT_A=one\nZDT_B=two\n", {{"ZDT_A", "one"}, {"ZDT_B", "two"}}},
      {"export prefix and blanks around =",
       "export ZDT_A = x\n  ZDT_B=\ty\n",
       {{"ZDT_A", "x"}, {"ZDT_B", "y"}}},
      {"comments and blank lines",
       "# note\n\nZDT_A=1 # trailing\nZDT_B=#\n",
       {{"ZDT_A", "1"}, {"ZDT_B", ""}}},
      {"empty value", "ZDT_A=\nZDT_B=b\n", {{"ZDT_A", ""}, {"ZDT_B", "b"}}},
      {"url with fragment keeps #", "ZDT_A=http://h/x#frag\n", {{"ZDT_A", "http://h/x#frag"}}},
      {"single quotes are literal", "ZDT_A='a $B \\n # c'\n", {{"ZDT_A", "a $B \\n # c"}}},
      {"double quotes take escapes",
       "ZDT_A=\"a\\nb \\\"q\\\" \\\\\"\n",
       {{"ZDT_A", "a\nb \"q\" \\"}}},
      {"quoted value spans lines",
       "ZDT_A=\"l1\nl2\"\nZDT_B=after\n",
       {{"ZDT_A", "l1\nl2"}, {"ZDT_B", "after"}}},
      {"substitution from an earlier line",
       "ZDT_A=base\nZDT_B=${ZDT_A}/x\nZDT_C=\"$ZDT_A-y\"\n",
       {{"ZDT_A", "base"}, {"ZDT_B", "base/x"}, {"ZDT_C", "base-y"}}},
      {"crlf line ends", "ZDT_A=1\r\nZDT_B=2\r\n", {{"ZDT_A", "1"}, {"ZDT_B", "2"}}},
      // A malformed line ends the loading; what came before stays applied.
      {"line without =",
       "ZDT_A=1\nZDT_B\nZDT_C=3\n",
       {{"ZDT_A", "1"}, {"ZDT_B", std::nullopt}, {"ZDT_C", std::nullopt}}},
      {"unquoted inner blank",
       "ZDT_A=1\nZDT_B=two words\nZDT_C=3\n",
       {{"ZDT_A", "1"}, {"ZDT_B", std::nullopt}, {"ZDT_C", std::nullopt}}},
      {"bad key", "ZDT_A=1\nZ-DT=2\nZDT_C=3\n", {{"ZDT_A", "1"}, {"ZDT_C", std::nullopt}}},
      {"unterminated quote",
       "ZDT_A=1\nZDT_B=\"open\nZDT_C=3\n",
       {{"ZDT_A", "1"}, {"ZDT_B", std::nullopt}, {"ZDT_C", std::nullopt}}},
  };
  // The cases share one process environment, so each one clears it again before loading;
  // load_dotenv returns the path of the file it used.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    write(".env", c.file);
    EXPECT_EQ(load_dotenv(root_), root_ / ".env");
    for (const auto& [k, v] : c.expected) EXPECT_EQ(get(k.c_str()), v) << k;
  }
}

// ZDT_B is set to the empty string, which still counts as set, so the file's x must not replace
// it.
TEST_F(DotenvTest, VariablesAlreadySetWin) {
  setenv("ZDT_A", "from shell", 1);
  setenv("ZDT_B", "", 1);
  write(".env", "ZDT_A=\"from file\"\nZDT_B=x\nZDT_C=new\n");
  load_dotenv(root_);
  EXPECT_EQ(get("ZDT_A"), "from shell");
  EXPECT_EQ(get("ZDT_B"), "");
  EXPECT_EQ(get("ZDT_C"), "new");
}

TEST_F(DotenvTest, NearestDirectoryWithAFileIsUsed) {
  write(".env", "ZDT_A=root\n");
  write("a/.env", "ZDT_B=a\n");
  fs::create_directories(root_ / "a/b/c");
  fs::create_directories(root_ / "a/b/.env");  // a directory named .env does not count

  // The search starts at a/b/c and goes up. a/b/c has no .env, a/b has only a directory of that
  // name, and a has a file, so only a/.env is loaded and the root's ZDT_A stays unset.
  EXPECT_EQ(load_dotenv(root_ / "a/b/c"), root_ / "a/.env");
  EXPECT_EQ(get("ZDT_A"), std::nullopt);
  EXPECT_EQ(get("ZDT_B"), "a");
}

TEST_F(DotenvTest, MissingFileIsNotAnError) {
  // An ancestor of the temporary directory may hold a .env of its own: only check that
  // nothing below our tree was found or set.
  fs::create_directories(root_ / "empty");
  // Returns an empty optional when no file was found anywhere up the tree.
  auto found = load_dotenv(root_ / "empty");
  if (found) {
    EXPECT_FALSE(found->string().starts_with(root_.string()));
  }
  EXPECT_EQ(get("ZDT_A"), std::nullopt);
}

}  // namespace
}  // namespace zephyn
