// Per-webview table of native objects the page holds by number (images, tray icons, menus,
// open files, ...), until it closes them or the webview goes away.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "base/result.h"
#include "shell/budget.h"
#include "shell/ipc.h"

namespace zephyn::shell {

using ResourceId = std::uint32_t;

// "resource id <n> is invalid": the refusal of an id the calling page does not hold.
std::string invalid_resource_text(ResourceId id);
std::string invalid_resource_text(const nlohmann::json& rid);

// A resource id argument: a whole number in the range of ids. Anything else is nullopt (an
// argument of the wrong type); a number out of range is kept as 0, which no resource has.
std::optional<ResourceId> resource_id_from_json(const nlohmann::json& value);
// The refusal of a resource id argument that is no whole number.
std::string invalid_resource_arg_text(const Invocation& inv, std::string_view key);

// Any object may be held; one with a `void close()` member has it called once when it leaves
// the table (closed by the page, or its webview gone), so what it holds outside this process's
// memory (an icon on the panel, a device, a descriptor) goes at that moment even when another
// part of the program still holds a reference to the object.
class ResourceTable {
 public:
  ResourceTable() = default;
  ResourceTable(const ResourceTable&) = delete;
  ResourceTable& operator=(const ResourceTable&) = delete;
  ~ResourceTable() { close_all(); }

  // Ids are numbered across every table of the process, so an id of another webview is never
  // one of this table's.
  template <class T>
  ResourceId add(std::shared_ptr<T> resource) {
    Entry e{std::type_index(typeid(T)), std::move(resource), nullptr};
    if constexpr (requires(T & t) { t.close(); }) {
      e.close = [](void* p) { static_cast<T*>(p)->close(); };
    }
    const ResourceId id = next_id();
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        insert(id, std::move(e));
        return id;
      }
    }
    // The webview is already gone: nobody can close this one later.
    e.finish();
    return id;
  }

  // The resource of that id when it holds a T.
  template <class T>
  std::shared_ptr<T> get(ResourceId id) const {
    std::lock_guard lock(mu_);
    const Slot* slot = live(id);
    if (!slot || slot->entry.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(slot->entry.value);
  }

  // The same, or the refusal naming the id.
  template <class T>
  Result<std::shared_ptr<T>, std::string> find(ResourceId id) const {
    if (auto r = get<T>(id)) return r;
    return Err(invalid_resource_text(id));
  }

  // Every resource that holds a T, in the order they were added.
  template <class T>
  std::vector<std::pair<ResourceId, std::shared_ptr<T>>> all() const {
    std::vector<std::pair<ResourceId, std::shared_ptr<T>>> out;
    std::lock_guard lock(mu_);
    for (const auto& slot : entries_) {
      if (slot.live && slot.entry.type == std::type_index(typeid(T)))
        out.emplace_back(slot.id, std::static_pointer_cast<T>(slot.entry.value));
    }
    return out;
  }

  // Takes the resource out of the table and closes it; false when the table has no such id.
  bool close(ResourceId id);
  // Closes every resource; later additions are closed at once. Called when the webview goes.
  void close_all();

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return live_;
  }

  // What the page of this table may hold at once (descriptors, image pixels, unread bodies).
  const WebviewBudgets& budgets() const { return budgets_; }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
    void (*close)(void*) = nullptr;
    // Runs the close hook outside the table's lock (it may call back into the table).
    void finish() {
      if (close && value) close(value.get());
      value.reset();
    }
  };
  struct Slot {
    ResourceId id;
    bool live;
    Entry entry;
  };
  static ResourceId next_id();
  // With the lock held: the entry of that id, none when it was closed.
  const Slot* live(ResourceId id) const;
  Slot* live(ResourceId id) {
    return const_cast<Slot*>(static_cast<const ResourceTable*>(this)->live(id));
  }
  void insert(ResourceId id, Entry e);

  WebviewBudgets budgets_ = WebviewBudgets::make();
  mutable std::mutex mu_;
  bool closed_ = false;
  // In the order of their ids, which is the order they were added (ids grow). A closed entry
  // stays as a gap until the gaps outnumber the live ones, so that closing costs each entry a
  // constant amount, and a page's thousands of resources take no allocation each.
  std::vector<Slot> entries_;
  std::size_t live_ = 0;
};

// The T that the call's argument `key` names in `table`: the argument refusals when it is
// absent or no whole number, "resource id <n> is invalid" when the table holds no T by it.
template <class T>
Result<std::shared_ptr<T>, std::string> resource_arg(const ResourceTable& table,
                                                     const Invocation& inv,
                                                     std::string_view key = "rid") {
  auto it = inv.args.find(key);
  if (it == inv.args.end()) return Err(inv.missing_key_text(key));
  auto id = resource_id_from_json(*it);
  if (!id) return Err(invalid_resource_arg_text(inv, key));
  if (auto r = table.get<T>(*id)) return r;
  return Err(invalid_resource_text(*it));
}

}  // namespace zephyn::shell
