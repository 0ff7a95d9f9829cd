// A hostile local process in a test: a folder inside a scope that keeps trading places with a
// link to somewhere outside it, so checks by name race with opens by name.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace zephyn::testing {

class LinkFlipper {
 public:
  // `place` must be an existing real folder; a link to `outside` is made beside it and the two
  // swap names atomically until the flipper is destroyed.
  LinkFlipper(std::filesystem::path place, const std::filesystem::path& outside);
  ~LinkFlipper();
  LinkFlipper(const LinkFlipper&) = delete;
  LinkFlipper& operator=(const LinkFlipper&) = delete;

  std::uint64_t swaps() const { return swaps_.load(); }

 private:
  std::filesystem::path place_;
  std::filesystem::path link_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> swaps_{0};
  std::thread thread_;
};

}  // namespace zephyn::testing
