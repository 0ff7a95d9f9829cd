// The commands a module offers the front end. Each module exports one registration function
// that adds its entries; the dispatcher builds its table from all of them.
//
//   void register_message_commands(CommandRegistry& r) {
//     r.add_async("page_msg", &page_msg);
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "context/command_context.h"

namespace zephyn {

struct CommandEntry {
  std::string_view name;             // a literal: entries live as long as the program
  SyncCommandBody sync = nullptr;    // set for the synchronous commands
  AsyncCommandBody async = nullptr;  // set for the others
};

class CommandRegistry {
 public:
  void add_sync(std::string_view name, SyncCommandBody body) { entries_.push_back({name, body}); }
  void add_async(std::string_view name, AsyncCommandBody body) {
    entries_.push_back({name, nullptr, body});
  }

  // In registration order; a name may appear twice here, which the dispatcher refuses.
  const std::vector<CommandEntry>& entries() const { return entries_; }

 private:
  std::vector<CommandEntry> entries_;
};

using RegisterCommands = void (*)(CommandRegistry&);

}  // namespace zephyn
