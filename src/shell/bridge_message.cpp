#include "shell/bridge_message.h"

#include "shell/ipc.h"

namespace zephyn::shell {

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
