// The file manager: the file and video attachments of the signed-in user's stored messages,
// one page at a time, grouped by calendar day, with the people who sent them
// (`get_navigation_items`, `query_files`). Reads only; nothing outlives a call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/json.h"
#include "configuration/database.h"
#include "context/app_data.h"
#include "context/command_registry.h"
#include "repository/im_message_repository.h"

namespace zephyn::command {

inline constexpr std::string_view kFileManagerTarget =
    "zephyn_app_lib::command::file_manager_command";

struct NavigationItem {
  std::string key, label, icon;
  bool active = false;
};
const json::RecordInfo& describe(json::Tag<NavigationItem>);

// The argument `param` of query_files.
struct FileQueryParam {
  std::string navigation_type;  // "myFiles", "senders", "sessions" or "groups"
  std::optional<std::string> selected_user;
  std::optional<std::string> search_keyword;
  std::optional<std::string> room_id;
  std::uint32_t page = 0;  // 0 reads as 1
  std::uint32_t page_size = 0;
};
const json::RecordInfo& describe(json::Tag<FileQueryParam>);

struct FileUser {
  std::string id;
  std::string name;
  std::string avatar;
  std::optional<bool> is_online;  // never set: written as null
};
const json::RecordInfo& describe(json::Tag<FileUser>);

struct FileInfo {
  std::string id;
  std::string file_name;
  std::int64_t file_size = 0;
  std::string file_type;    // "file" or "video"
  std::string upload_time;  // local "%Y-%m-%d %H:%M:%S", or "未知时间"
  FileUser sender;
  std::optional<std::string> download_url;
  bool is_downloaded = false;
  std::string status;
  std::optional<std::string> thumbnail_url;
};
const json::RecordInfo& describe(json::Tag<FileInfo>);

struct TimeGroupedFiles {
  std::string date;  // "%Y-%m-%d", or "unknown"
  std::string display_date;
  std::vector<FileInfo> files;
};
const json::RecordInfo& describe(json::Tag<TimeGroupedFiles>);

struct FileQueryResponse {
  std::vector<TimeGroupedFiles> time_grouped_files;
  std::vector<FileUser> user_list;
  bool has_more = false;
  std::uint32_t current_page = 0;
};
const json::RecordInfo& describe(json::Tag<FileQueryResponse>);

// The four entries of the navigation bar, "myFiles" active.
std::vector<NavigationItem> navigation_items();

// The file item of one stored row, or none when the row is no file or video message, has no
// body, a body that is not JSON, or no file name.
std::optional<FileInfo> message_to_file_info(const repository::MessageRow& row);

// "%Y-%m-%d %H:%M:%S" in the local time zone of the Unix time in milliseconds (truncated to
// whole seconds toward zero); "未知时间" outside the years 1 to 9999.
std::string format_upload_time(std::int64_t send_time_ms);

// Groups items by the day of their uploadTime, newest day first, each group newest first;
// items without a readable time go last under "unknown". `now_ms` gives today's local date.
std::vector<TimeGroupedFiles> format_file_times(const std::vector<FileInfo>& items,
                                                std::int64_t now_ms);

// One sender per distinct id, in order of first appearance; the last item's sender wins.
std::vector<FileUser> user_list(const std::vector<FileInfo>& items);

// The body of query_files on an open connection. `now_ms` is the wall clock for the labels.
AppResult<FileQueryResponse> query_file_messages(const configuration::DatabaseConnection& db,
                                                 const std::string& uid,
                                                 const FileQueryParam& param, std::int64_t now_ms);

// query_files on the application state: copies the uid, then works under the read lock.
Awaitable<CommandResult> run_query_files(AppData data, FileQueryParam param,
                                         Clock& clock = Clock::system());
// Its quick start: the same page read and written out on the blocking pool, when the user's
// session and the database are free to take at once; declines otherwise.
std::optional<BlockingReply> start_query_files(AppData data, FileQueryParam param,
                                               Clock& clock = Clock::system());

void register_file_manager_commands(CommandRegistry& registry);

}  // namespace zephyn::command
