// Stored messages written straight into a user's database file, as a synchronisation would
// have left them, for tests that read them back through the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zephyn::testing {

struct SeedMessage {
  std::string id;
  std::string uid;  // the sender
  std::optional<std::string> nickname;
  std::string room_id;
  std::optional<std::int64_t> send_time;
  std::optional<int> message_type;
  std::optional<std::string> body;
  std::optional<std::string> thumbnail_path;
};

// Inserts the rows into im_message of an existing, migrated database file for `login_uid`
// (send_status "success"), in one transaction. Throws std::runtime_error on failure.
void seed_messages(const std::filesystem::path& db_file, const std::string& login_uid,
                   const std::vector<SeedMessage>& rows);

// n file messages (type 4) spread over `rooms` rooms, one second apart from `first_send_time`,
// every tenth named "report-{i}.pdf" and the rest "file-{i}.bin"; ids "f{i}".
std::vector<SeedMessage> generated_file_messages(std::size_t n, std::size_t rooms,
                                                 std::int64_t first_send_time);

}  // namespace zephyn::testing
