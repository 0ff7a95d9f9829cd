/*
 * Holds the label map and its mutex behind a pointer to Impl; push, get, forget and size each lock
 * that mutex for their whole step. The two coroutine commands take the WindowPayloads from the
 * context's services and return its answer as the command result.
 */
#include "desktops/window_payload.h"

#include <map>
#include <mutex>

namespace zephyn::desktops {

struct WindowPayloads::Impl {
  mutable std::mutex mu;
  // The transparent comparator lets forget look up a string_view key without building a string.
  std::map<std::string, nlohmann::json, std::less<>> payloads;
};

WindowPayloads::WindowPayloads() : impl_(std::make_unique<Impl>()) {}
WindowPayloads::~WindowPayloads() = default;

nlohmann::json WindowPayloads::push(const std::string& label, nlohmann::json payload) {
  std::lock_guard lock(impl_->mu);
  // try_emplace leaves payload unmoved when the label already exists, so the swap below stores the
  // new value and returns the old one.
  auto [it, inserted] = impl_->payloads.try_emplace(label, std::move(payload));
  if (inserted) return nullptr;
  std::swap(it->second, payload);
  return payload;
}

nlohmann::json WindowPayloads::get(const std::string& label, bool once) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->payloads.find(label);
  if (it == impl_->payloads.end()) return nullptr;
  if (!once) return it->second;
  nlohmann::json out = std::move(it->second);
  impl_->payloads.erase(it);
  return out;
}

void WindowPayloads::forget(std::string_view label) {
  std::lock_guard lock(impl_->mu);
  if (auto it = impl_->payloads.find(label); it != impl_->payloads.end()) impl_->payloads.erase(it);
}

std::size_t WindowPayloads::size() const {
  std::lock_guard lock(impl_->mu);
  return impl_->payloads.size();
}

Awaitable<CommandResult> push_window_payload(std::string label, nlohmann::json payload,
                                             CommandContext ctx) {
  co_return ctx.services().get<WindowPayloads>().push(label, std::move(payload));
}

Awaitable<CommandResult> get_window_payload(std::string label, bool once, CommandContext ctx) {
  co_return ctx.services().get<WindowPayloads>().get(label, once);
}

}  // namespace zephyn::desktops
