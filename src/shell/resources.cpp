#include "shell/resources.h"

#include <fmt/format.h>

#include <atomic>
#include <limits>

namespace zephyn::shell {

std::string invalid_resource_text(ResourceId id) {
  return fmt::format("resource id {} is invalid", id);
}

std::string invalid_resource_text(const nlohmann::json& rid) {
  return fmt::format("resource id {} is invalid", rid.dump());
}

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
  static std::atomic<ResourceId> next{1};
  ResourceId id = next.fetch_add(1);
  while (id == 0) id = next.fetch_add(1);  // 0 names nothing, also after the count wraps
  return id;
}

bool ResourceTable::close(ResourceId id) {
  Entry e{typeid(void), nullptr, nullptr};
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    e = std::move(it->second);
    entries_.erase(it);
  }
  e.finish();
  return true;
}

void ResourceTable::close_all() {
  std::map<ResourceId, Entry> gone;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    gone.swap(entries_);
  }
  for (auto& [id, e] : gone) e.finish();
}

}  // namespace zephyn::shell
