// The messages pages post through the bridge, read into the call they carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zephyn::shell {

// A call a page posts through the bridge: {"id": <unsigned>, "cmd": <text>, "key": <text>,
// "args": <any>}. `key` is absent when the message has none or not a text (a frame's call);
// `too_deep` tells that the message was nested past the limit and must be refused.
struct BridgeMessage {
  std::uint64_t id = 0;
  std::string command;
  std::optional<std::string> key;
  nlohmann::json args = nlohmann::json::object();
  bool too_deep = false;
};
// The call in a page's message text; nullopt when it is not one (no unsigned id or text cmd).
// The id is only ever an unsigned number, so no long id is taken or copied.
std::optional<BridgeMessage> read_bridge_message(std::string_view text);

// The longest request id taken, in bytes. A longer one is refused, never echoed: each answer
// would copy it again.
inline constexpr std::size_t kMaxRequestIdBytes = 1024;
// Whether `id` is longer than kMaxRequestIdBytes: a text by its own bytes, anything else by
// its written form; found without writing anything out.
bool request_id_too_long(const nlohmann::json& id);
// "malformed request: id longer than 1024 bytes".
std::string request_id_too_long_text();

}  // namespace zephyn::shell
