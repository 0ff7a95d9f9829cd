// The commands a module offers the front end. Each module exports one registration function
// that adds its entries; the dispatcher builds its table from all of them.
//
//   void register_message_commands(CommandRegistry& r) {
//     r.add_async<&run_page_msg>(command_name::page_msg, arg<CursorPageMessageParam, "param">);
//   }
//
// The names and their kinds come from the one list of command_names.h: add_sync takes only a
// synchronous name, the add_async forms only an asynchronous one.
//
// A body registered with its declared values (command_args.h) gets them decoded; one
// registered as a plain function does its own decoding.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/command_args.h"
#include "context/command_context.h"
#include "context/command_names.h"

namespace zephyn {

struct CommandEntry {
  std::string_view name;             // a literal: entries live as long as the program
  SyncCommandBody sync = nullptr;    // set for the synchronous commands
  AsyncCommandBody async = nullptr;  // set for the others
  QuickStart quick = nullptr;        // an asynchronous command's first try, when it has one
  InstantStart instant = nullptr;    // the same, answering on the dispatching thread
  // The argument and channel keys a typed registration declares, in its order; empty for a
  // body that decodes its own values. docs/commands.md is checked against these.
  std::span<const std::string_view> keys{};
};

namespace typed_command {
using bind::spec_key;
// The keys of a registration's argument declarations; app_data has none and holds an empty name.
template <class... Specs>
inline constexpr std::array<std::string_view, sizeof...(Specs)> declared_keys{
    spec_key<Specs>::value...};
}  // namespace typed_command

class CommandRegistry {
 public:
  void add_sync(SyncCommandName name, SyncCommandBody body) {
    entries_.push_back({name.text, body});
  }
  void add_async(AsyncCommandName name, AsyncCommandBody body) {
    entries_.push_back({name.text, nullptr, body});
  }
  template <auto Body, class... Specs>
  void add_sync(SyncCommandName name, Specs...) {
    add_sync(name, &typed_command::run_sync<Body, Specs...>);
    entries_.back().keys = typed_command::declared_keys<Specs...>;
  }
  template <auto Body, class... Specs>
  void add_async(AsyncCommandName name, Specs...) {
    add_async(name, &typed_command::run_async<Body, Specs...>);
    entries_.back().keys = typed_command::declared_keys<Specs...>;
  }
  // An asynchronous command with a quick start (see QuickStart) that takes the same declared
  // values as its body; values that fail to decode leave the answer to the body.
  template <auto Body, auto Quick, class... Specs>
  void add_async_quick(AsyncCommandName name, Specs...) {
    entries_.push_back({name.text, nullptr, &typed_command::run_async<Body, Specs...>,
                        &typed_command::run_first_try<BlockingReply, Quick, Specs...>, nullptr,
                        typed_command::declared_keys<Specs...>});
  }

  // An asynchronous command answered on the dispatching thread when it can be (see
  // InstantStart); it takes the same declared values as its body, and values that fail to
  // decode leave the answer to the body.
  template <auto Body, auto Instant, class... Specs>
  void add_async_instant(AsyncCommandName name, Specs...) {
    entries_.push_back({name.text, nullptr, &typed_command::run_async<Body, Specs...>, nullptr,
                        &typed_command::run_first_try<CommandResult, Instant, Specs...>,
                        typed_command::declared_keys<Specs...>});
  }

  // In registration order; a name may appear twice here, which the dispatcher refuses.
  const std::vector<CommandEntry>& entries() const { return entries_; }

 private:
  std::vector<CommandEntry> entries_;
};

using RegisterCommands = void (*)(CommandRegistry&);

}  // namespace zephyn
