// Bytes replied to a page that has no extension in its web process: held under a one-time token
// until the page fetches them through the reply scheme. What a page never fetches is let go when
// the page moves on or goes, and what is held at all is capped: the oldest go first, their
// fetch then finds nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephyn::shell::gtk {

class HeldReplyBytes {
 public:
  struct Limits {
    std::size_t max_bytes = std::size_t{64} << 20;
    std::size_t max_replies = 16;
  };

  // The page a reply was held for, alive, at the generation the reply was made for.
  using MayTake = std::function<bool(const std::shared_ptr<void>& page, std::uint64_t generation)>;

  HeldReplyBytes() = default;
  explicit HeldReplyBytes(Limits limits) : limits_(limits) {}

  // Holds `bytes` for `page` at `generation`; then lets the oldest go while more than the limits
  // are held, the newest excepted (a single reply may be larger than the byte limit).
  void hold(std::string token, const std::shared_ptr<void>& page, std::uint64_t generation,
            std::vector<std::uint8_t> bytes);
  // The bytes of `token`, taken out (they are given once), when `may_take` accepts the page and
  // generation they were held for; else nothing, and they stay for their own page.
  std::optional<std::vector<std::uint8_t>> take(std::string_view token, const MayTake& may_take);
  // Lets go of all held for `page`, and of all whose page is gone.
  void let_go(const void* page);

  std::size_t replies() const { return held_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::string token;
    const void* key = nullptr;  // the page, told apart without keeping it
    std::weak_ptr<void> page;
    std::uint64_t generation = 0;
    std::vector<std::uint8_t> bytes;
  };

  Limits limits_;
  std::deque<Entry> held_;  // oldest first
  std::size_t bytes_ = 0;
};

}  // namespace zephyn::shell::gtk
