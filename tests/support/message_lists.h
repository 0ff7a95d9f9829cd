// Generated message lists for the fake backend: any number of backend message records spread
// over rooms, and the standing reply of the message-list endpoint that serves them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "support/fake_backend.h"

namespace zephyn::testing {

inline constexpr const char* kMessageListPath = "/im/chat/msg/list";

struct MessageListSpec {
  std::size_t count = 0;
  std::size_t rooms = 1;       // message i goes to room "room-{i % rooms}"
  std::uint64_t first_id = 1;  // ids first_id, first_id + 1, ... as text
  std::int64_t first_send_time = 1'700'000'000'000;
  std::int64_t step_ms = 1'000;  // send time of message i: first + i * step
  std::string sender = "sender-1";
};

// An array of message records ({"createId", ..., "fromUser", "message", ...}) in id order.
nlohmann::json generate_message_list(const MessageListSpec& spec);

// One record with the given id, room and send time (either may be null to leave it out).
nlohmann::json message_record(const std::string& id, const nlohmann::json& room_id,
                              const nlohmann::json& send_time,
                              const std::string& sender = "sender-1");

// From now on POST /im/chat/msg/list answers {"code":200,"data":list} (data left out when
// list is null).
void serve_message_list(FakeBackend& backend, nlohmann::json list);

}  // namespace zephyn::testing
