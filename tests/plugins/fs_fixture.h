// The "fs" module on the program's permission table, with a folder inside its scope (the
// Downloads folder) holding a.txt and one outside it holding secret.txt; and the making of
// large files and the comparing of large replies.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/fs_module.h"
#include "plugins/module_app.h"

namespace zephyn::testing {

// A file of `size` bytes holding `pieces` at their offsets and NUL bytes everywhere else, left
// as holes: a file of megabytes of NUL costs the disk nothing.
inline void write_sparse(const std::filesystem::path& path, std::uint64_t size,
                         const std::vector<std::pair<std::uint64_t, std::string>>& pieces = {}) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
  std::filesystem::resize_file(path, size);
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  for (const auto& [at, text] : pieces) {
    f.seekp(static_cast<std::streamoff>(at));
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
}

// Two long texts alike, or where they part: a failure never prints megabytes.
inline ::testing::AssertionResult same_text(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  const auto from = static_cast<std::size_t>(at.first - got.begin());
  return ::testing::AssertionFailure()
         << got.size() << " bytes where " << want.size() << " were wanted, apart from byte " << from
         << ": " << got.substr(from, 60) << " | " << want.substr(from, 60);
}

struct FsFixture : ::testing::Test {
  explicit FsFixture(std::string_view prefix)
      : h(
            [](shell::AppBuilder& b) {
              b.module(std::make_unique<FsModule>(manifest::permission_table()));
            },
            false, prefix) {}

  void SetUp() override {
    std::filesystem::create_directories(in);
    std::filesystem::create_directories(out);
    write(in / "a.txt", "alpha");
    write(out / "secret.txt", "SECRET");
  }

  static void write(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  // The refusal of a place outside the scope, as written.
  static std::string forbidden(const std::filesystem::path& p) {
    return nlohmann::json{{"error", "forbidden path: " + p.string()}}.dump();
  }

  ModuleApp h;
  const std::filesystem::path in = h.root() / "home/Downloads";
  const std::filesystem::path out = h.root() / "private";
};

}  // namespace zephyn::testing
