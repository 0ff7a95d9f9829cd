#include "shell/ipc.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

namespace zephyn::shell {

struct Responder::State {
  std::string command;
  Sink sink;
  std::atomic<bool> replied{false};

  bool send(InvokeReply reply) {
    if (replied.exchange(true)) return false;
    if (sink) sink(std::move(reply));
    return true;
  }
  // A task that was aborted or lost its invocation must not leave the page waiting.
  ~State() {
    if (!replied.load()) send(InvokeReply(Err(dropped_reply_text(command))));
  }
};

Responder::Responder(std::string command, Sink sink)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

bool Responder::reply(InvokeReply reply) const {
  return state_ && state_->send(std::move(reply));
}

bool Responder::replied() const { return state_ && state_->replied.load(); }

std::string dropped_reply_text(std::string_view command) {
  return fmt::format("command {} ended without a reply", command);
}

std::optional<std::uint64_t> channel_ref(const nlohmann::json& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto it = value.find(kChannelKey);
  if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

Result<Channel, std::string> Invocation::channel(std::string_view key) const {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end()) return Err(fmt::format("command {} missing required key {}", command, key));
  auto id = channel_ref(*it);
  if (!id) {
    return Err(fmt::format("invalid args `{}` for command `{}`: expected a channel reference", key,
                           command));
  }
  return Channel(*id, channel_sink);
}

std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  name.remove_prefix(prefix.size());
  auto bar = name.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return PluginCommand{name.substr(0, bar), name.substr(bar + 1)};
}

std::string command_not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

std::string command_not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

std::string not_available_text(std::string_view module, std::string_view command) {
  return fmt::format("{}.{} is not available on this platform", module, command);
}

}  // namespace zephyn::shell
