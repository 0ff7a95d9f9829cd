// A private home for an application a benchmark builds in its own process: a temporary folder
// with home/Downloads, config, data and cache, a patterned file in Downloads, and an
// application context over that folder with every permission granted.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "support/temp_dir.h"

namespace zephyn::bench {

class PageHome {
 public:
  // `file_bytes` of a repeating pattern written in blocks of `block` bytes (a multiple of it).
  PageHome(std::string_view prefix, std::size_t file_bytes, std::size_t block) : dir_(prefix) {
    for (const char* d : {"home/Downloads", "config", "data", "cache"})
      std::filesystem::create_directories(dir_ / d);
    file_ = dir_ / "home/Downloads/big.bin";
    std::ofstream f(file_, std::ios::binary);
    std::string pattern(block, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 131 % 251);
    for (std::size_t n = 0; n < file_bytes; n += block)
      f.write(pattern.data(), static_cast<std::streamsize>(block));
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  // home/Downloads/big.bin
  const std::filesystem::path& file() const { return file_; }

  shell::AppContext context(shell::AppInfo info) const {
    shell::AppContext ctx;
    ctx.info = std::move(info);
    const std::string home = (dir_ / "home").string();
    const std::string config = (dir_ / "config").string();
    ctx.env = [home, config](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      if (name == "XDG_CONFIG_HOME") return config;
      return std::nullopt;
    };
    ctx.permission_check = [](std::string_view, std::string_view, std::string_view,
                              bool) -> Result<void, std::string> { return {}; };
    return ctx;
  }

 private:
  testing::TempDir dir_;
  std::filesystem::path file_;
};

}  // namespace zephyn::bench
