// The front end's commands: each name is written once, here, in the order of the command
// table (the order the front end relies on), with whether it answers on the main thread. A module
// registers its body under `command_name::<name>`, whose type carries that kind; the dispatcher
// builds its table from this list and the registrations.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zephyn {

enum class CommandKind : std::uint8_t { Async, Sync };

// A command's name with its kind. Registrations take the constants of command_name below; a
// name made by hand (a test's probe) is checked against the table when the table is built.
template <CommandKind K>
struct CommandName {
  constexpr explicit CommandName(std::string_view name) : text(name) {}
  std::string_view text;  // a literal: entries live as long as the program
};
using SyncCommandName = CommandName<CommandKind::Sync>;
using AsyncCommandName = CommandName<CommandKind::Async>;

struct DeclaredCommand {
  std::string_view name;
  CommandKind kind;
};

// clang-format off
#define ZEPHYN_COMMANDS(SYNC, ASYNC)                \
  SYNC(is_app_state_ready)                      \
  ASYNC(get_settings)                           \
  ASYNC(update_settings)                        \
  SYNC(audio)                                   \
  SYNC(screenshot)                              \
  SYNC(set_height)                              \
  SYNC(default_window_icon)                     \
  SYNC(cancel_directory_scan)                   \
  SYNC(get_windows_scale_info)                  \
  ASYNC(get_video_thumbnail)                    \
  ASYNC(push_window_payload)                    \
  ASYNC(get_window_payload)                     \
  ASYNC(get_files_meta)                         \
  ASYNC(get_directory_usage_info_with_progress) \
  ASYNC(get_navigation_items)                   \
  ASYNC(query_files)                            \
  ASYNC(parse_markdown)                         \
  ASYNC(get_readme_html)                        \
  ASYNC(upload_file_put)                        \
  ASYNC(qiniu_upload_resumable)                 \
  ASYNC(switch_user_database)                   \
  ASYNC(login_command)                          \
  ASYNC(im_request_command)                     \
  ASYNC(get_user_tokens)                        \
  ASYNC(update_token)                           \
  ASYNC(remove_tokens)                          \
  ASYNC(start_oauth_server)                     \
  ASYNC(ai_message_send_stream)                 \
  ASYNC(ai_message_cancel_stream)               \
  ASYNC(ws_init_connection)                     \
  ASYNC(ws_disconnect)                          \
  ASYNC(ws_send_message)                        \
  ASYNC(ws_get_state)                           \
  ASYNC(ws_is_connected)                        \
  ASYNC(ws_get_health)                          \
  ASYNC(ws_force_reconnect)                     \
  ASYNC(ws_update_config)                       \
  ASYNC(ws_set_app_background_state)            \
  ASYNC(ws_get_app_background_state)            \
  ASYNC(page_msg)                               \
  ASYNC(sync_messages)                          \
  ASYNC(send_msg)                               \
  ASYNC(save_msg)                               \
  ASYNC(delete_message)                         \
  ASYNC(delete_room_messages)                   \
  ASYNC(update_message_recall_status)           \
  ASYNC(save_message_mark)                      \
  ASYNC(query_chat_history)                     \
  ASYNC(debug_message_stats)                    \
  ASYNC(save_user_info)                         \
  ASYNC(update_user_last_opt_time)              \
  ASYNC(page_room)                              \
  ASYNC(get_room_members)                       \
  ASYNC(update_my_room_info)                    \
  ASYNC(cursor_page_room_members)               \
  ASYNC(list_contacts_command)                  \
  ASYNC(hide_contact_command)
// clang-format on

namespace command_name {
#define ZEPHYN_SYNC_NAME(name) inline constexpr SyncCommandName name{#name};
#define ZEPHYN_ASYNC_NAME(name) inline constexpr AsyncCommandName name{#name};
ZEPHYN_COMMANDS(ZEPHYN_SYNC_NAME, ZEPHYN_ASYNC_NAME)
#undef ZEPHYN_SYNC_NAME
#undef ZEPHYN_ASYNC_NAME
}  // namespace command_name

// The declared commands in table order.
#define ZEPHYN_SYNC_ROW(name) DeclaredCommand{#name, CommandKind::Sync},
#define ZEPHYN_ASYNC_ROW(name) DeclaredCommand{#name, CommandKind::Async},
inline constexpr auto kDeclaredCommands =
    std::to_array<DeclaredCommand>({ZEPHYN_COMMANDS(ZEPHYN_SYNC_ROW, ZEPHYN_ASYNC_ROW)});
#undef ZEPHYN_SYNC_ROW
#undef ZEPHYN_ASYNC_ROW
#undef ZEPHYN_COMMANDS

}  // namespace zephyn
