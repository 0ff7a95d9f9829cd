#include "lib/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log.h"
#include "command/ai_command.h"
#include "command/chat_history_command.h"
#include "command/contact_command.h"
#include "command/database_command.h"
#include "command/file_manager_command.h"
#include "command/markdown_command.h"
#include "command/message_command.h"
#include "command/message_edit_command.h"
#include "command/message_mark_command.h"
#include "command/message_send.h"
#include "command/oauth_command.h"
#include "command/request_command.h"
#include "command/room_member_command.h"
#include "command/setting_command.h"
#include "command/upload_command.h"
#include "command/user_command.h"
#include "command/user_info_command.h"
#include "common/files_meta.h"
#include "desktops/common_cmd.h"
#include "desktops/desktop_commands.h"
#include "desktops/directory_scanner.h"
#include "desktops/screenshot.h"
#include "desktops/video_thumbnail.h"
#include "lib/setup.h"
#include "websocket/commands.h"

namespace zephyn {
namespace {

constexpr std::string_view kTarget = "zephyn_app_lib";
constexpr std::size_t kMinName = 5;
constexpr std::size_t kMaxName = 38;
// The lookup groups names by length within these bounds.
static_assert(std::ranges::all_of(kDeclaredCommands, [](const DeclaredCommand& d) {
  return d.name.size() >= kMinName && d.name.size() <= kMaxName;
}));

CommandResult default_window_icon(CommandContext& ctx);
CommandResult sync_not_built(CommandContext& ctx) { return Err(not_built_text(ctx.command())); }

CommandResult is_app_state_ready_command(CommandContext& ctx) {
  return nlohmann::json(is_app_state_ready(ctx.services()));
}

// Every module that offers commands; each adds its own entries.
constexpr std::array<RegisterCommands, 24> kModules{{
    &command::register_setting_commands,      &command::register_database_commands,
    &command::register_user_commands,         &command::register_request_commands,
    &command::register_oauth_commands,        &command::register_ai_commands,
    &command::register_message_commands,      &command::register_message_edit_commands,
    &command::register_message_mark_commands, &command::register_chat_history_commands,
    &desktops::register_screenshot_commands,  &desktops::register_video_thumbnail_commands,
    &desktops::register_common_cmd_commands,  &desktops::register_desktop_commands,
    &command::register_message_send_commands, &websocket::register_websocket_commands,
    &common::register_common_commands,        &command::register_upload_commands,
    &command::register_contact_commands,      &command::register_room_member_commands,
    &command::register_user_info_commands,    &command::register_file_manager_commands,
    &command::register_markdown_commands,     &desktops::register_directory_scanner_commands,
}};

// The commands the dispatcher answers itself.
void register_core_commands(CommandRegistry& registry) {
  registry.add_sync(command_name::is_app_state_ready, &is_app_state_ready_command);
  registry.add_sync(command_name::default_window_icon, &default_window_icon);
}

struct CommandTable {
  std::vector<CommandEntry> entries;
  // Names grouped by byte length, so that a lookup compares only names of its own length.
  std::array<std::vector<const CommandEntry*>, 39> by_length;
};

const CommandTable& table() {
  static const CommandTable built = [] {
    std::vector<RegisterCommands> modules{&register_core_commands};
    modules.insert(modules.end(), kModules.begin(), kModules.end());
    auto entries = build_command_table(modules);
    if (!entries) {
      // A wiring mistake of the program itself: no page could be served correctly.
      logging::error(kTarget, "command table: {}", entries.error());
      std::abort();
    }
    CommandTable t{std::move(*entries), {}};
    for (const auto& e : t.entries) t.by_length[e.name.size()].push_back(&e);
    return t;
  }();
  return built;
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

// The answer to an exception that escaped a command's body. Bodies return their failures;
// this only keeps such an exception off the page.
CommandResult escaped_failure(std::string_view command, const std::exception& e) {
  logging::error(kTarget, "command {} failed unexpectedly: {}", command, e.what());
  return Err(fmt::format("command {} failed: {}", command, e.what()));
}

Awaitable<void> run_async_body(AsyncCommandBody body, CommandContext ctx) {
  shell::Responder responder = ctx.invocation().responder;
  std::string command = ctx.command();
  CommandResult result = Err(std::string());
  try {
    result = co_await body(std::move(ctx));
  } catch (const std::exception& e) {
    result = escaped_failure(command, e);
  }
  responder.reply(std::move(result));
}

}  // namespace

// Asynchronous commands waiting to start, in arrival order. One starter at a time runs on a
// worker and starts them there: a burst of commands costs one hand-over (and one wake-up of a
// worker) instead of one each, and their coroutine frames come from the worker's own recycled
// memory instead of the dispatching thread's heap. The application's invoke handler owns it,
// and a starter keeps it while it runs.
struct CommandStartQueue {
  struct Pending {
    AsyncCommandBody body;
    CommandContext ctx;
  };
  std::mutex mu;
  std::deque<Pending> pending;
  bool starter_running = false;  // a starter is posted or running; it takes what comes meanwhile
};

namespace {

using StartQueuePtr = std::shared_ptr<CommandStartQueue>;

// Queues the command when a starter is under way (true); otherwise the caller posts one with
// this command first (false), and commands that come meanwhile queue behind it.
bool queue_behind_starter(CommandStartQueue& q, AsyncCommandBody body, CommandContext& ctx) {
  std::lock_guard lock(q.mu);
  if (!q.starter_running) {
    q.starter_running = true;
    return false;
  }
  q.pending.push_back({body, std::move(ctx)});
  return true;
}

// A command's first try, run when nothing started before it is still waiting to start, so
// that it keeps arrival order; none when something is, or when the try declines.
template <class Try>
auto try_in_order(CommandStartQueue* q, Try&& first_try) -> decltype(first_try()) {
  std::unique_lock<std::mutex> lock;
  if (q) {
    // Held while the try runs: a command dispatched meanwhile from another thread starts
    // after it.
    lock = std::unique_lock(q->mu);
    if (q->starter_running) return std::nullopt;
  }
  return first_try();
}

// Runs the command's quick start here when nothing started before it is still waiting to start
// (so it starts in arrival order too); true when that took the call. Its blocking job then
// answers from the blocking pool, without a worker on the way there or back. The job starts
// reading while the command's records are written here; what it logs, and its reply, come
// after them.
bool start_quickly(const CommandEntry& entry, CommandContext& ctx, CommandStartQueue* q) {
  std::optional<BlockingReply> job = try_in_order(q, [&] { return entry.quick(ctx); });
  if (!job) return false;
  auto written = std::make_shared<std::atomic<bool>>(!job->before);
  ctx.app().runtime().post_blocking([ctx,
                                     records = RecordsWritten([written] { written->wait(false); }),
                                     work = std::move(job->work)]() {
    CommandResult result = Err(std::string());
    try {
      result = work(records);
    } catch (const std::exception& e) {
      records.wait();
      result = escaped_failure(ctx.command(), e);
    }
    records.wait();
    ctx.invocation().responder.reply(std::move(result));
  });
  if (job->before) {
    struct Release {
      std::atomic<bool>& written;
      ~Release() {
        written.store(true);
        written.notify_one();
      }
    } release{*written};
    job->before();
  }
  return true;
}

// Answers the command here from its instant start when nothing started before it is still
// waiting to start (so it is answered in arrival order too); true when that took the call.
bool answer_at_once(const CommandEntry& entry, CommandContext& ctx, CommandStartQueue* q) {
  std::optional<CommandResult> answer = try_in_order(q, [&]() -> std::optional<CommandResult> {
    try {
      return entry.instant(ctx);
    } catch (const std::exception&) {
      // The body meets the same failure and answers it as every body's is answered.
      return std::nullopt;
    }
  });
  if (!answer) return false;
  ctx.invocation().responder.reply(std::move(*answer));
  return true;
}

// A starter keeps to this long before it hands the rest to a fresh one: a body that does long
// work before its first suspension then holds up the ones behind it on this worker only that
// long, while another worker takes them.
constexpr std::chrono::microseconds kStarterTurn{500};

// Starts the queued commands in order on this worker, each running here until it first waits,
// until none is left (the starter is then done: false) or the turn is over (true: the caller
// hands the rest on, the queue still marked as having a starter).
bool start_queued(CommandStartQueue& q, const boost::asio::any_io_executor& ex,
                  std::chrono::steady_clock::time_point turn_ends) {
  for (;;) {
    std::optional<CommandStartQueue::Pending> next;
    {
      std::lock_guard lock(q.mu);
      if (q.pending.empty()) {
        q.starter_running = false;
        return false;
      }
      if (std::chrono::steady_clock::now() >= turn_ends) return true;
      next.emplace(std::move(q.pending.front()));
      q.pending.pop_front();
    }
    boost::asio::co_spawn(ex, run_async_body(next->body, std::move(next->ctx)),
                          boost::asio::detached);
  }
}

void hand_on_starting(StartQueuePtr q, const boost::asio::any_io_executor& ex);

Awaitable<void> continue_starting(StartQueuePtr q) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (start_queued(*q, ex, std::chrono::steady_clock::now() + kStarterTurn)) {
    hand_on_starting(std::move(q), ex);
  }
}

// Posted rather than started here, so that another worker may take it.
void hand_on_starting(StartQueuePtr q, const boost::asio::any_io_executor& ex) {
  boost::asio::post(ex, [ex, q = std::move(q)]() mutable {
    boost::asio::co_spawn(ex, continue_starting(std::move(q)), boost::asio::detached);
  });
}

// Starts `body`, then the commands queued behind it.
Awaitable<void> start_in_order(StartQueuePtr q, AsyncCommandBody body, CommandContext ctx) {
  auto ex = co_await boost::asio::this_coro::executor;
  const auto turn_ends = std::chrono::steady_clock::now() + kStarterTurn;
  boost::asio::co_spawn(ex, run_async_body(body, std::move(ctx)), boost::asio::detached);
  if (start_queued(*q, ex, turn_ends)) hand_on_starting(std::move(q), ex);
}

}  // namespace

std::string not_built_text(std::string_view command) {
  return fmt::format("command {} is not built yet", command);
}

Awaitable<CommandResult> not_built(CommandContext ctx) {
  co_return Err(not_built_text(ctx.command()));
}

Result<std::vector<CommandEntry>, std::string> build_command_table(
    std::span<const RegisterCommands> modules) {
  CommandRegistry registry;
  for (RegisterCommands add : modules) add(registry);
  std::vector<CommandEntry> entries;
  entries.reserve(kDeclaredCommands.size());
  for (const auto& d : kDeclaredCommands) {
    if (d.kind == CommandKind::Sync) {
      entries.push_back({d.name, &sync_not_built, nullptr});
    } else {
      entries.push_back({d.name, nullptr, &not_built});
    }
  }
  std::vector<bool> registered(kDeclaredCommands.size(), false);
  for (const CommandEntry& r : registry.entries()) {
    auto it = std::find_if(kDeclaredCommands.begin(), kDeclaredCommands.end(),
                           [&](const DeclaredCommand& d) { return d.name == r.name; });
    if (it == kDeclaredCommands.end())
      return Err(fmt::format("{} is not a declared command", r.name));
    auto i = static_cast<std::size_t>(it - kDeclaredCommands.begin());
    if (registered[i]) return Err(fmt::format("{} is registered twice", r.name));
    const bool sync = it->kind == CommandKind::Sync;
    if ((r.sync != nullptr) != sync || (r.sync != nullptr) == (r.async != nullptr)) {
      return Err(fmt::format("{} must be registered as {}", r.name,
                             sync ? "synchronous" : "asynchronous"));
    }
    registered[i] = true;
    entries[i] = {it->name, r.sync, r.async, r.quick, r.instant, r.keys};
  }
  return entries;
}

std::span<const CommandEntry> command_table() { return table().entries; }

const CommandEntry* find_command(std::string_view name) {
  if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
  for (const CommandEntry* e : table().by_length[name.size()]) {
    if (e->name == name) return e;
  }
  return nullptr;
}

bool dispatch_command(shell::App& app, const std::shared_ptr<Services>& services,
                      shell::Invocation& invocation,
                      const std::shared_ptr<CommandStartQueue>& starts) {
  // Our commands answer only the program's own pages.
  if (!invocation.origin.is_local()) {
    invocation.responder.reject(shell::command_not_allowed_text(invocation.command));
    return true;
  }
  const CommandEntry* entry = find_command(invocation.command);
  if (!entry) return false;
  if (entry->sync) {
    shell::Responder responder = invocation.responder;
    CommandContext ctx(app, services, std::move(invocation));
    CommandResult result = entry->sync(ctx);
    if (!ctx.reply_deferred()) responder.reply(std::move(result));
    return true;
  }
  CommandContext ctx(app, services, std::move(invocation));
  if (entry->quick && start_quickly(*entry, ctx, starts.get())) return true;
  if (entry->instant && answer_at_once(*entry, ctx, starts.get())) return true;
  // Detached: nothing waits for the task or cancels it.
  if (!starts) {
    boost::asio::co_spawn(app.runtime().executor(), run_async_body(entry->async, std::move(ctx)),
                          boost::asio::detached);
    return true;
  }
  // Commands start in arrival order, several on one worker's turn (see start_in_order).
  if (queue_behind_starter(*starts, entry->async, ctx)) return true;
  boost::asio::co_spawn(app.runtime().executor(),
                        start_in_order(starts, entry->async, std::move(ctx)),
                        boost::asio::detached);
  return true;
}

shell::InvokeHandler command_handler(std::shared_ptr<Services> services) {
  return [services = std::move(services), starts = std::make_shared<CommandStartQueue>()](
             shell::App& app, shell::Invocation& invocation) {
    return dispatch_command(app, services, invocation, starts);
  };
}

}  // namespace zephyn
