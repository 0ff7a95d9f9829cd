// What a command body sees of the application: its arguments, its name, the calling window,
// the shared state and the application. Command modules include this, never the dispatcher.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/json.h"
#include "base/result.h"
#include "context/app_data.h"
#include "context/services.h"
#include "shell/app.h"

namespace zephyn {

// What a command replies: a JSON value, or the text the page's promise is rejected with.
using CommandResult = Result<nlohmann::json, std::string>;

class CommandContext {
 public:
  CommandContext(shell::App& app, std::shared_ptr<Services> services, shell::Invocation invocation)
      : app_(&app),
        services_(std::move(services)),
        inv_(std::make_shared<shell::Invocation>(std::move(invocation))) {}

  const nlohmann::json& args() const { return inv_->args; }
  const std::string& command() const { return inv_->command; }
  const std::string& window_label() const { return inv_->window_label; }
  shell::App& app() const { return *app_; }
  // Held for as long as the body runs, so that a body still running at exit finds them.
  Services& services() const { return *services_; }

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

  // For a synchronous body that answers later, from work it handed on: the responder to
  // answer with. What the body then returns is not sent.
  shell::Responder defer_reply() {
    reply_deferred_ = true;
    return inv_->responder;
  }
  bool reply_deferred() const { return reply_deferred_; }

 private:
  shell::App* app_;
  std::shared_ptr<Services> services_;
  std::shared_ptr<shell::Invocation> inv_;
  bool reply_deferred_ = false;
};

// The text of a command that needs AppData before the setup hook registered it.
inline std::string state_not_managed_text(std::string_view command) {
  return fmt::format(
      "state not managed for field `state` on command `{}`. You must call `.manage()` before "
      "using this command",
      command);
}

inline Result<AppData, std::string> CommandContext::app_data() const {
  auto data = services_->app_data.get();
  if (!data) return Err(state_not_managed_text(inv_->command));
  return *data;
}

// A synchronous body runs on the main thread and answers at once; an asynchronous one runs
// as a detached task on the runtime.
using SyncCommandBody = CommandResult (*)(CommandContext&);
using AsyncCommandBody = Awaitable<CommandResult> (*)(CommandContext);

// Tells work handed to the blocking pool when the records its command writes on the
// dispatching thread (BlockingReply::before) are out: the work may read meanwhile, but calls
// wait() before it writes anything to the log. One made without a waiter is out already.
class RecordsWritten {
 public:
  RecordsWritten() = default;
  explicit RecordsWritten(std::function<void()> wait) : wait_(std::move(wait)) {}
  void wait() const {
    if (wait_) wait_();
  }

 private:
  std::function<void()> wait_;
};

// Work an asynchronous command hands straight to the runtime's blocking pool: `work` runs there
// at once and its result is the reply, sent from the pool's thread. `before`, when set, runs on
// the dispatching thread meanwhile (the records the command writes before it answers); the
// work waits for it (RecordsWritten) before it logs anything, and the reply leaves after it.
struct BlockingReply {
  std::function<CommandResult(const RecordsWritten&)> work;
  std::function<void()> before;
};
using QuickStart = std::optional<BlockingReply> (*)(CommandContext&);
// An asynchronous command's answer made on the dispatching thread when nothing it needs has to
// be waited for (its locks free at once, say); nullopt leaves the call to the body, with nothing
// taken or changed, so that the body answers as if the first try had never been made.
using InstantStart = std::optional<CommandResult> (*)(CommandContext&);

}  // namespace zephyn
