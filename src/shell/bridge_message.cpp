#include "shell/bridge_message.h"

#include <algorithm>
#include <string>

#include "shell/ipc.h"

namespace zephyn::shell {

namespace {

// The written length of `v`, counted until it passes `budget` (then a value above it).
std::size_t written_length_up_to(const nlohmann::json& v, std::size_t budget) {
  if (v.is_string()) return v.get_ref<const std::string&>().size() + 2;
  if (!v.is_structured()) return v.dump().size();  // a number, boolean or null: a few bytes
  std::size_t n = 2;
  bool first = true;
  for (auto it = v.begin(); it != v.end() && n <= budget; ++it) {
    if (!first) ++n;
    first = false;
    if (v.is_object()) n += it.key().size() + 3;
    n += written_length_up_to(*it, budget - std::min(n, budget));
  }
  return n;
}

}  // namespace

bool request_id_too_long(const nlohmann::json& id) {
  if (id.is_string()) return id.get_ref<const std::string&>().size() > kMaxRequestIdBytes;
  // A number, boolean or null is written in a few dozen bytes at most: nothing to count.
  if (!id.is_structured()) return false;
  return written_length_up_to(id, kMaxRequestIdBytes) > kMaxRequestIdBytes;
}

std::string request_id_too_long_text() {
  return "malformed request: id longer than " + std::to_string(kMaxRequestIdBytes) + " bytes";
}

std::optional<BridgeMessage> read_bridge_message(std::string_view text) {
  OutsideJson parsed = parse_outside_json(text);
  nlohmann::json& message = parsed.value;
  if (!message.is_object()) return std::nullopt;
  const auto id = message.find("id");
  const auto cmd = message.find("cmd");
  if (id == message.end() || !id->is_number_unsigned() || cmd == message.end() || !cmd->is_string())
    return std::nullopt;
  BridgeMessage out;
  out.id = id->get<std::uint64_t>();
  out.command = std::move(cmd->get_ref<std::string&>());
  if (auto key = message.find("key"); key != message.end() && key->is_string())
    out.key = std::move(key->get_ref<std::string&>());
  if (auto args = message.find("args"); args != message.end() && !args->is_null())
    out.args = std::move(*args);
  out.too_deep = parsed.too_deep;
  return out;
}

}  // namespace zephyn::shell
