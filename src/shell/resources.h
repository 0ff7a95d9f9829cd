// Per-webview table of native objects the page holds by number (images, ...), until it
// closes them or the webview goes away.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace zephyn::shell {

using ResourceId = std::uint32_t;

class ResourceTable {
 public:
  template <class T>
  ResourceId add(std::shared_ptr<T> resource) {
    std::lock_guard lock(mu_);
    ResourceId id = next_++;
    entries_.emplace(id, Entry{std::type_index(typeid(T)), std::move(resource)});
    return id;
  }

  // The resource of that id when it holds a T.
  template <class T>
  std::shared_ptr<T> get(ResourceId id) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.value);
  }

  bool close(ResourceId id) {
    std::lock_guard lock(mu_);
    return entries_.erase(id) > 0;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
  };
  mutable std::mutex mu_;
  ResourceId next_ = 1;
  std::map<ResourceId, Entry> entries_;
};

}  // namespace zephyn::shell
