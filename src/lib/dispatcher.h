// The invoke handler of the application's own commands: routes each of the 57 command
// names to its body, answering seven at once on the main thread and running the others
// as detached tasks on the asynchronous runtime.
//
// The names, their order and kinds are declared once, in context/command_names.h. A module
// offers its commands through one registration function (see context/command_registry.h),
// listed once in kModules of dispatcher.cpp, registering each body under its declared name. A
// declared name that no module registers yet replies that it is not built.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/json.h"
#include "base/result.h"
#include "context/command_registry.h"
#include "context/services.h"
#include "shell/app.h"

namespace zephyn {

// The 57 declared names, in the order of the command table, each with its body; a name no
// module registers holds the "not built yet" body.
std::span<const CommandEntry> command_table();

// The entry of exactly this name (bytes compared in full; no folding or trimming).
const CommandEntry* find_command(std::string_view name);

// Asynchronous commands waiting for their turn to start (see dispatcher.cpp).
struct CommandStartQueue;

// The invoke handler: true when the name is one of ours (the invocation is then answered,
// now or later), false when it is not (nothing is replied). Pages of another origin are
// refused whatever the name. With `starts`, asynchronous commands start in arrival order in
// batches on one worker; without, each is spawned on its own.
bool dispatch_command(shell::App& app, const std::shared_ptr<Services>& services,
                      shell::Invocation& invocation,
                      const std::shared_ptr<CommandStartQueue>& starts = nullptr);

// dispatch_command over these services, as the application's invoke handler; the handler
// owns its start queue.
shell::InvokeHandler command_handler(std::shared_ptr<Services> services);

// Builds the table from the declared names and the given registrations. Fails on a name
// that is not declared, a name registered twice, or a body of the wrong kind.
Result<std::vector<CommandEntry>, std::string> build_command_table(
    std::span<const RegisterCommands> modules);

// The body of the commands whose module is not built yet, and its text.
Awaitable<CommandResult> not_built(CommandContext ctx);
std::string not_built_text(std::string_view command);

}  // namespace zephyn
