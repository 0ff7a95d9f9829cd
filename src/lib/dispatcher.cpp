#include "lib/dispatcher.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <vector>

#include "base/log.h"
#include "command/ai_command.h"
#include "command/database_command.h"
#include "command/message_command.h"
#include "command/oauth_command.h"
#include "command/request_command.h"
#include "command/setting_command.h"
#include "command/user_command.h"
#include "lib/setup.h"

namespace zephyn {
namespace {

constexpr std::string_view kTarget = "zephyn_app_lib";

CommandResult default_window_icon(CommandContext& ctx);

CommandResult sync_not_built(CommandContext& ctx) { return Err(not_built_text(ctx.command())); }

CommandResult is_app_state_ready_command(CommandContext&) {
  return nlohmann::json(is_app_state_ready());
}

// The command table. A body that has not been built yet replies that it is not built.
constexpr std::array<CommandEntry, 57> kCommands{{
    sync_cmd("is_app_state_ready", &is_app_state_ready_command),
    async_cmd("get_settings", &command::get_settings),
    async_cmd("update_settings", &command::update_settings),
    sync_cmd("audio", &sync_not_built),
    sync_cmd("screenshot", &sync_not_built),
    sync_cmd("set_height", &sync_not_built),
    sync_cmd("default_window_icon", &default_window_icon),
    sync_cmd("cancel_directory_scan", &sync_not_built),
    sync_cmd("get_windows_scale_info", &sync_not_built),
    async_cmd("get_video_thumbnail", &not_built),
    async_cmd("push_window_payload", &not_built),
    async_cmd("get_window_payload", &not_built),
    async_cmd("get_files_meta", &not_built),
    async_cmd("get_directory_usage_info_with_progress", &not_built),
    async_cmd("get_navigation_items", &not_built),
    async_cmd("query_files", &not_built),
    async_cmd("parse_markdown", &not_built),
    async_cmd("get_readme_html", &not_built),
    async_cmd("upload_file_put", &not_built),
    async_cmd("qiniu_upload_resumable", &not_built),
    async_cmd("switch_user_database", &command::switch_user_database),
    async_cmd("login_command", &command::login_command),
    async_cmd("im_request_command", &command::im_request_command),
    async_cmd("get_user_tokens", &command::get_user_tokens),
    async_cmd("update_token", &command::update_token),
    async_cmd("remove_tokens", &command::remove_tokens),
    async_cmd("start_oauth_server", &command::start_oauth_server),
    async_cmd("ai_message_send_stream", &command::ai_message_send_stream),
    async_cmd("ai_message_cancel_stream", &command::ai_message_cancel_stream),
    async_cmd("ws_init_connection", &not_built),
    async_cmd("ws_disconnect", &not_built),
    async_cmd("ws_send_message", &not_built),
    async_cmd("ws_get_state", &not_built),
    async_cmd("ws_is_connected", &not_built),
    async_cmd("ws_get_health", &not_built),
    async_cmd("ws_force_reconnect", &not_built),
    async_cmd("ws_update_config", &not_built),
    async_cmd("ws_set_app_background_state", &not_built),
    async_cmd("ws_get_app_background_state", &not_built),
    async_cmd("page_msg", &command::page_msg),
    async_cmd("sync_messages", &command::sync_messages),
    async_cmd("send_msg", &not_built),
    async_cmd("save_msg", &not_built),
    async_cmd("delete_message", &not_built),
    async_cmd("delete_room_messages", &not_built),
    async_cmd("update_message_recall_status", &not_built),
    async_cmd("save_message_mark", &not_built),
    async_cmd("query_chat_history", &not_built),
    async_cmd("debug_message_stats", &not_built),
    async_cmd("save_user_info", &not_built),
    async_cmd("update_user_last_opt_time", &not_built),
    async_cmd("page_room", &not_built),
    async_cmd("get_room_members", &not_built),
    async_cmd("update_my_room_info", &not_built),
    async_cmd("cursor_page_room_members", &not_built),
    async_cmd("list_contacts_command", &not_built),
    async_cmd("hide_contact_command", &not_built),
}};

constexpr std::size_t kMinName = 5;
constexpr std::size_t kMaxName = 38;

// Names grouped by byte length, so that a lookup compares only names of its own length.
struct LengthIndex {
  std::array<std::vector<const CommandEntry*>, kMaxName + 1> by_length;
  LengthIndex() {
    for (const auto& e : kCommands) by_length[e.name.size()].push_back(&e);
  }
};

const LengthIndex& length_index() {
  static const LengthIndex index;
  return index;
}

// Copies the default window icon into an image resource of the calling webview.
CommandResult default_window_icon(CommandContext& ctx) {
  auto icon = ctx.app().default_window_icon();
  if (!icon || !icon->valid()) return nlohmann::json(nullptr);
  auto copy = std::make_shared<shell::Image>();
  copy->rgba = std::make_shared<const std::vector<std::uint8_t>>(*icon->rgba);
  copy->width = icon->width;
  copy->height = icon->height;
  return nlohmann::json(ctx.app().resources(ctx.invocation().webview_label).add(copy));
}

Awaitable<void> run_async_body(AsyncCommandBody body, CommandContext ctx) {
  shell::Responder responder = ctx.invocation().responder;
  std::string command = ctx.command();
  CommandResult result = Err(std::string());
  try {
    result = co_await body(std::move(ctx));
  } catch (const std::exception& e) {
    // Bodies return their failures; this only keeps an escaped exception off the page.
    logging::error(kTarget, "command {} failed unexpectedly: {}", command, e.what());
    result = Err(fmt::format("command {} failed: {}", command, e.what()));
  }
  responder.reply(std::move(result));
}

}  // namespace

std::string not_built_text(std::string_view command) {
  return fmt::format("command {} is not built yet", command);
}

Awaitable<CommandResult> not_built(CommandContext ctx) {
  co_return Err(not_built_text(ctx.command()));
}

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command(std::string_view name) {
  if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
  for (const CommandEntry* e : length_index().by_length[name.size()]) {
    if (e->name == name) return e;
  }
  return nullptr;
}

bool dispatch_command(shell::App& app, shell::Invocation& invocation) {
  // Our commands answer only the program's own pages.
  if (!invocation.origin.is_local()) {
    invocation.responder.reject(shell::command_not_allowed_text(invocation.command));
    return true;
  }
  const CommandEntry* entry = find_command(invocation.command);
  if (!entry) return false;
  if (entry->sync) {
    shell::Responder responder = invocation.responder;
    CommandContext ctx(app, std::move(invocation));
    responder.reply(entry->sync(ctx));
    return true;
  }
  // Detached: nothing waits for the task or cancels it.
  boost::asio::co_spawn(Runtime::shared().executor(),
                        run_async_body(entry->async, CommandContext(app, std::move(invocation))),
                        boost::asio::detached);
  return true;
}

}  // namespace zephyn
