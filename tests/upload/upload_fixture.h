// Uploads against loopback peers: a cache and a data directory under a temporary root, a
// folder outside both, the program's path resolver pointed at them, a private runtime, and
// the progress messages an upload posts, in their written form.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/text.h"
#include "command/upload_command.h"
#include "shell/paths.h"
#include "support/async_test.h"
#include "support/temp_dir.h"

namespace zephyn::command::test {

namespace fs = std::filesystem;

class UploadFixture : public ::testing::Test {
 protected:
  UploadFixture() : runtime_(2, 2) {
    cache_ = root_ / "cache/com.zephyn.pc";
    data_ = root_ / "data/com.zephyn.pc";
    outside_ = root_ / "outside";
    for (const auto& d : {cache_, data_, outside_}) fs::create_directories(d);
    std::map<std::string, std::string> env = {{"HOME", (root_ / "home").string()},
                                              {"XDG_CACHE_HOME", (root_ / "cache").string()},
                                              {"XDG_DATA_HOME", (root_ / "data").string()}};
    paths_ = std::make_unique<shell::Paths>(
        "com.zephyn.pc", [env](std::string_view name) -> std::optional<std::string> {
          auto it = env.find(std::string(name));
          if (it == env.end()) return std::nullopt;
          return it->second;
        });
  }
  ~UploadFixture() override { runtime_.stop(); }

  static std::string random_bytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
  }
  static void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  // Progress messages as the page's channel would receive them.
  PostProgress recorder() {
    return [this](const UploadProgress& p) {
      std::lock_guard lk(mu_);
      progress_.push_back(json::encode(p));
    };
  }
  std::vector<std::string> progress() {
    std::lock_guard lk(mu_);
    return progress_;
  }
  static std::string message(std::uint64_t done, std::uint64_t total) {
    return json::encode(UploadProgress{done, total});
  }

  template <class T>
  T run(Awaitable<T> aw) {
    return testing::block_on(runtime_.executor(), std::move(aw));
  }

  Runtime runtime_;
  UploadSlots slots_{kMaxConcurrentUploads};  // the application's, as its services hold them
  testing::TempDir tmp_{"zephyn-upload-test"};
  fs::path root_ = tmp_.path();
  fs::path cache_, data_, outside_;
  std::unique_ptr<shell::Paths> paths_;
  std::mutex mu_;
  std::vector<std::string> progress_;
};

}  // namespace zephyn::command::test
