/*
 * Builds backend message records as JSON and installs a standing fake-backend reply that serves a
 * list of them.
 */
#include "support/message_lists.h"

#include <optional>
#include <utility>

namespace zephyn::testing {

nlohmann::json message_record(const std::string& id, const nlohmann::json& room_id,
                              const nlohmann::json& send_time, const std::string& sender) {
  // roomId and sendTime go into the message only when not null, while createTime takes send_time
  // as given, null included.
  nlohmann::json message = {{"id", id}, {"type", 1}, {"body", {{"content", "message " + id}}}};
  if (!room_id.is_null()) message["roomId"] = room_id;
  if (!send_time.is_null()) message["sendTime"] = send_time;
  return {
      {"createId", sender},
      {"createTime", send_time},
      {"fromUser", {{"uid", sender}, {"nickname", "Sender " + sender}}},
      {"message", std::move(message)},
  };
}

nlohmann::json generate_message_list(const MessageListSpec& spec) {
  nlohmann::json list = nlohmann::json::array();
  // A room count of zero is treated as one, so i % rooms never divides by zero.
  const std::size_t rooms = spec.rooms == 0 ? 1 : spec.rooms;
  for (std::size_t i = 0; i < spec.count; ++i) {
    const std::string id = std::to_string(spec.first_id + i);
    const std::string room = "room-" + std::to_string(i % rooms);
    // With the defaults, i = 2 gives id "3", room "room-0" and send time 1'700'000'000'000 + 2 *
    // 1'000 = 1'700'000'002'000.
    const std::int64_t t = spec.first_send_time + static_cast<std::int64_t>(i) * spec.step_ms;
    list.push_back(message_record(id, room, t, spec.sender));
  }
  return list;
}

void serve_message_list(FakeBackend& backend, nlohmann::json list) {
  std::optional<nlohmann::json> data;
  if (!list.is_null()) data = std::move(list);
  backend.on("POST", kMessageListPath, ScriptedReply::envelope(200, std::move(data)));
}

}  // namespace zephyn::testing
