// The "fs" module on the program's permission table, with a folder inside its scope (the
// Downloads folder) holding a.txt and one outside it holding secret.txt.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "plugins/fs_module.h"
#include "plugins/module_app.h"

namespace zephyn::testing {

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
