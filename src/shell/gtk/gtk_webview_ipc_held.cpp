/*
 * Keeps held replies in a deque, oldest first, with bytes_ as their running total; hold appends
 * and evicts from the front, take removes one entry by token, and let_go drops a page's entries
 * along with those whose page expired.
 */
#include "shell/gtk/gtk_webview_ipc_held.h"

#include <algorithm>
#include <utility>

namespace zephyn::shell::gtk {

void HeldReplyBytes::hold(std::string token, const std::shared_ptr<void>& page,
                          std::uint64_t generation, std::vector<std::uint8_t> bytes) {
  bytes_ += bytes.size();
  held_.push_back(Entry{std::move(token), page.get(), page, generation, std::move(bytes)});
  // Example with the default limits: 10 MiB held plus a new 60 MiB reply is 70 MiB, so the oldest
  // go until the total fits or only the new one remains.
  while (held_.size() > 1 && (held_.size() > limits_.max_replies || bytes_ > limits_.max_bytes)) {
    bytes_ -= held_.front().bytes.size();
    held_.pop_front();
  }
}

std::optional<std::vector<std::uint8_t>> HeldReplyBytes::take(std::string_view token,
                                                              const MayTake& may_take) {
  auto it =
      std::find_if(held_.begin(), held_.end(), [&](const Entry& e) { return e.token == token; });
  if (it == held_.end()) return std::nullopt;
  auto page = it->page.lock();
  if (!page || !may_take(page, it->generation)) return std::nullopt;
  std::vector<std::uint8_t> out = std::move(it->bytes);
  bytes_ -= out.size();
  held_.erase(it);
  return out;
}

void HeldReplyBytes::let_go(const void* page) {
  std::erase_if(held_, [&](const Entry& e) {
    if (e.key != page && !e.page.expired()) return false;
    bytes_ -= e.bytes.size();
    return true;
  });
}

}  // namespace zephyn::shell::gtk
