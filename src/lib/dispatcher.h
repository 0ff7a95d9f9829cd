// The invoke handler of the application's own commands: routes each of the 57 command
// names to its body, answering seven at once on the main thread and running the others
// as detached tasks on the asynchronous runtime.
//
// Wiring a body: one line in the table of dispatcher.cpp, e.g.
//   async_cmd("page_msg", &command::page_msg),
#pragma once

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/json.h"
#include "base/result.h"
#include "lib/app_data.h"
#include "shell/app.h"

namespace zephyn {

// What a command replies: a JSON value, or the text the page's promise is rejected with.
using CommandResult = Result<nlohmann::json, std::string>;

// Everything a command body gets: its arguments, its name, the calling window, the shared
// state and the application.
class CommandContext {
 public:
  CommandContext(shell::App& app, shell::Invocation invocation)
      : app_(&app), inv_(std::make_shared<shell::Invocation>(std::move(invocation))) {}

  const nlohmann::json& args() const { return inv_->args; }
  const std::string& command() const { return inv_->command; }
  const std::string& window_label() const { return inv_->window_label; }
  shell::App& app() const { return *app_; }

  // One named argument, decoded strictly; the failure is the argument error text.
  template <class T>
  Result<T, std::string> arg(std::string_view key) const {
    return json::arg<T>(inv_->args, inv_->command, key);
  }

  // A channel the page passed under `key`.
  Result<shell::Channel, std::string> channel(std::string_view key) const {
    return inv_->channel(key);
  }

  // The registered AppData, or the error for state that has not been registered yet.
  Result<AppData, std::string> app_data() const;

  // Emits to every window / to one window.
  Result<void, std::string> emit(std::string_view event, const nlohmann::json& payload) const {
    return app_->emit(event, payload);
  }
  Result<void, std::string> emit_to(std::string_view label, std::string_view event,
                                    const nlohmann::json& payload) const {
    return app_->emit_to(label, event, payload);
  }

  const shell::Invocation& invocation() const { return *inv_; }

 private:
  shell::App* app_;
  std::shared_ptr<shell::Invocation> inv_;
};

// The text of a command that needs AppData before the setup hook registered it.
inline std::string state_not_managed_text(std::string_view command) {
  return fmt::format(
      "state not managed for field `state` on command `{}`. You must call `.manage()` before "
      "using this command",
      command);
}

inline Result<AppData, std::string> CommandContext::app_data() const {
  auto data = app_->state<AppData>();
  if (!data) return Err(state_not_managed_text(inv_->command));
  return *data;
}

using SyncCommandBody = CommandResult (*)(CommandContext&);
using AsyncCommandBody = Awaitable<CommandResult> (*)(CommandContext);

struct CommandEntry {
  std::string_view name;
  SyncCommandBody sync = nullptr;    // set for the seven synchronous commands
  AsyncCommandBody async = nullptr;  // set for the others
};

constexpr CommandEntry sync_cmd(std::string_view name, SyncCommandBody body) {
  return {name, body, nullptr};
}
constexpr CommandEntry async_cmd(std::string_view name, AsyncCommandBody body) {
  return {name, nullptr, body};
}

// The 57 commands, in the order of the command table.
std::span<const CommandEntry> command_table();

// The entry of exactly this name (bytes compared in full; no folding or trimming).
const CommandEntry* find_command(std::string_view name);

// The invoke handler: true when the name is one of ours (the invocation is then answered,
// now or later), false when it is not (nothing is replied). Pages of another origin are
// refused whatever the name.
bool dispatch_command(shell::App& app, shell::Invocation& invocation);

// The body of the commands whose module is not built yet, and its text.
Awaitable<CommandResult> not_built(CommandContext ctx);
std::string not_built_text(std::string_view command);

}  // namespace zephyn
