/*
 * A background thread swaps the names of a real folder and a link beside it in one atomic step,
 * over and over, counting each swap; destruction stops the loop and leaves the real folder under
 * its own name.
 */
#include "support/link_flipper.h"

#include <fcntl.h>
#include <stdio.h>

#include <stdexcept>

namespace zephyn::testing {

LinkFlipper::LinkFlipper(std::filesystem::path place, const std::filesystem::path& outside)
    : place_(std::move(place)), link_(place_.string() + ".flip") {
  std::filesystem::create_directory_symlink(outside, link_);
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      if (::renameat2(AT_FDCWD, place_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) != 0)
        throw std::runtime_error("renameat2 failed");
      swaps_.fetch_add(1);
    }
  });
}

LinkFlipper::~LinkFlipper() {
  stop_.store(true);
  // Joined before the check below, so no further swap can follow it.
  thread_.join();
  // Leave the real folder under its own name for the fixture's clean-up.
  if (std::filesystem::is_symlink(place_))
    ::renameat2(AT_FDCWD, place_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
  std::error_code ec;
  std::filesystem::remove(link_, ec);
}

}  // namespace zephyn::testing
