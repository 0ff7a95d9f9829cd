// The "dialog" module: file dialogs (open, save) and message dialogs for the page, one at a
// time per window. What the user picks in a file dialog becomes readable through the "fs"
// module for the rest of the run.
#pragma once

#include <memory>

#include "shell/core_modules.h"
#include "shell/dialogs.h"

namespace zephyn {

class DialogModule : public shell::Module {
 public:
  // `dialogs`: where dialogs are shown; none: the back end's (a module without one answers
  // "not available on this platform").
  explicit DialogModule(std::shared_ptr<shell::Dialogs> dialogs = nullptr);
  std::string_view name() const override { return "dialog"; }
  Result<void, std::string> init(shell::ModuleContext& ctx) override;
  void invoke(shell::App& app, shell::Invocation& inv, std::string_view command) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
  shell::TableModule commands_{"dialog"};
};

}  // namespace zephyn
