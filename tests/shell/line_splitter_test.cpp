#include "shell/headless/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zephyn::shell {
namespace {

// Lines cut out of chunks of any size, a line past the cap dropped, and the room a long line
// needed given back once it is handed over.
TEST(LineSplitter, CutsLinesAndGivesBackTheRoomOfALongOne) {
  const std::string long_line(std::size_t{5} << 20, 'x');
  const struct {
    const char* name;
    std::string input;
    std::size_t chunk;
    std::vector<std::string> lines;  // "<oversized>" for a line past the cap
  } cases[] = {
      {"lines inside one chunk", "a\nbb\n\nccc\n", 64, {"a", "bb", "", "ccc"}},
      {"lines across chunks", "abc\ndefgh\nij", 2, {"abc", "defgh", "ij"}},
      {"a long line in small chunks", "s\n" + long_line + "\nt\n", 65536, {"s", long_line, "t"}},
      {"past the cap",
       "ok\n" + std::string((std::size_t{8} << 20) + 1, 'y') + "\nok2\n",
       65536,
       {"ok", "<oversized>", "ok2"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    LineSplitter splitter(std::size_t{8} << 20);
    std::vector<std::string> got;
    auto line = [&](std::string_view text) { got.emplace_back(text); };
    auto oversized = [&] { got.emplace_back("<oversized>"); };
    for (std::size_t at = 0; at < k.input.size(); at += k.chunk)
      splitter.feed(std::string_view(k.input).substr(at, k.chunk), line, oversized);
    splitter.finish(line, oversized);
    EXPECT_TRUE(got == k.lines);
    EXPECT_LE(splitter.held_capacity(), LineSplitter::kKeptRoom);
  }
  // The start of the next line does not keep the long line's room.
  LineSplitter splitter(std::size_t{8} << 20);
  std::size_t lines = 0;
  auto count = [&](std::string_view) { ++lines; };
  auto none = [] { FAIL() << "no line is past the cap"; };
  for (std::size_t at = 0; at < long_line.size(); at += 65536)
    splitter.feed(std::string_view(long_line).substr(at, 65536), count, none);
  EXPECT_GT(splitter.held_capacity(), LineSplitter::kKeptRoom);
  splitter.feed("\nthe next one st", count, none);
  EXPECT_EQ(lines, 1u);
  EXPECT_LE(splitter.held_capacity(), LineSplitter::kKeptRoom);
}

}  // namespace
}  // namespace zephyn::shell
