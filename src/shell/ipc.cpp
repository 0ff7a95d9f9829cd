#include "shell/ipc.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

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

Responder::Responder(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

bool Responder::reply(InvokeReply reply) const { return state_ && state_->send(std::move(reply)); }

bool Responder::replied() const { return state_ && state_->replied.load(); }

namespace {

// The binary subtype that marks raw JSON text; no other binary value crosses the bridge.
constexpr std::uint64_t kRawJsonSubtype = 0x4a;

void write_to(std::string& out, const nlohmann::json& v) {
  using nlohmann::json;
  switch (v.type()) {
    case json::value_t::binary: {
      const auto& b = v.get_binary();
      if (b.has_subtype() && b.subtype() == kRawJsonSubtype) {
        out.append(b.begin(), b.end());
      } else {
        out += v.dump();
      }
      return;
    }
    case json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        out += json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace);
        out.push_back(':');
        write_to(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        write_to(out, e);
      }
      out.push_back(']');
      return;
    }
    default:
      out += v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

}  // namespace

nlohmann::json raw_json(std::string text) {
  return nlohmann::json::binary(nlohmann::json::binary_t::container_type(text.begin(), text.end()),
                                kRawJsonSubtype);
}

std::string write_json(const nlohmann::json& value) {
  std::string out;
  write_to(out, value);
  return out;
}

std::string dropped_reply_text(std::string_view command) {
  return fmt::format("command {} ended without a reply", command);
}

std::optional<std::uint64_t> channel_ref(const nlohmann::json& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto it = value.find(kChannelKey);
  if (it == value.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto n = it->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

std::string Invocation::missing_key_text(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command, key);
}

Result<Channel, std::string> Invocation::channel(std::string_view key) const {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end()) return Err(missing_key_text(key));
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
