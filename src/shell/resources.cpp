/*
 * Implements the resource table: ids come from one process-wide counter, and entries sit in a
 * vector sorted by id, found by binary search. A closed entry stays as a gap until compaction, and
 * close hooks run once the lock is released. The free functions turn a JSON argument into an id
 * and word the refusals.
 */
#include "shell/resources.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>

namespace zephyn::shell {

std::string invalid_resource_text(ResourceId id) {
  return fmt::format("resource id {} is invalid", id);
}

std::string invalid_resource_text(const nlohmann::json& rid) {
  return fmt::format("resource id {} is invalid", rid.dump());
}

// Example: 7 gives 7; 4294967296 and -1 give 0, which no resource has, so the lookup refuses them.
// 3.0 gives 3, while 3.5, a string or null give nullopt.
std::optional<ResourceId> resource_id_from_json(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    return n <= std::numeric_limits<ResourceId>::max() ? static_cast<ResourceId>(n) : 0;
  }
  if (value.is_number_integer()) return 0;  // negative
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (d >= 0 && d <= std::numeric_limits<ResourceId>::max() && d == static_cast<ResourceId>(d))
      return static_cast<ResourceId>(d);
  }
  return std::nullopt;
}

std::string invalid_resource_arg_text(const Invocation& inv, std::string_view key) {
  return inv.arg_error(key, "expected a resource id");
}

ResourceId ResourceTable::next_id() {
  // Every table shares this counter because it is a function-local static, and fetch_add keeps
  // concurrent adds from drawing the same id.
  static std::atomic<ResourceId> next{1};
  ResourceId id = next.fetch_add(1);
  while (id == 0) id = next.fetch_add(1);  // 0 names nothing, also after the count wraps
  return id;
}

const ResourceTable::Slot* ResourceTable::live(ResourceId id) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const Slot& s, ResourceId id) { return s.id < id; });
  return it != entries_.end() && it->id == id && it->live ? &*it : nullptr;
}

void ResourceTable::insert(ResourceId id, Entry e) {
  // Only after the count of ids wraps does a new id go anywhere but last.
  auto at = entries_.empty() || entries_.back().id < id
                ? entries_.end()
                : std::lower_bound(entries_.begin(), entries_.end(), id,
                                   [](const Slot& s, ResourceId id) { return s.id < id; });
  entries_.insert(at, Slot{id, true, std::move(e)});
  ++live_;
}

bool ResourceTable::close(ResourceId id) {
  Entry e{typeid(void), nullptr, nullptr};
  {
    std::lock_guard lock(mu_);
    Slot* slot = live(id);
    if (!slot) return false;
    e = std::move(slot->entry);
    slot->entry = Entry{typeid(void), nullptr, nullptr};
    slot->live = false;
    // With 3 entries and 1 closed, 1 gap against 2 live keeps the vector as it is. Closing a
    // second leaves 2 gaps against 1 live, and both gaps are erased.
    --live_;
    // The gaps go once they outnumber the live entries: each costs one move at most as often
    // as an entry was closed before it.
    if (entries_.size() - live_ > live_)
      std::erase_if(entries_, [](const Slot& s) { return !s.live; });
  }
  e.finish();
  return true;
}

void ResourceTable::close_all() {
  std::vector<Slot> gone;
  {
    std::lock_guard lock(mu_);
    // This is set under the same lock as the swap, so an add that takes the lock afterwards
    // finishes its resource at once instead of inserting it.
    closed_ = true;
    gone.swap(entries_);
    live_ = 0;
  }
  for (auto& slot : gone) {
    if (slot.live) slot.entry.finish();
  }
}

}  // namespace zephyn::shell
