// The "notification" module: desktop notifications for the page, with action buttons, a
// listener for clicks, the list of those still shown and the channels the page makes.
#pragma once

#include <memory>

#include "shell/core_modules.h"
#include "shell/notifications.h"

namespace zephyn {

class NotificationModule : public shell::Module {
 public:
  // `service`: where notifications go; none: the back end's (a module without one answers
  // "not available on this platform").
  explicit NotificationModule(std::shared_ptr<shell::NotificationService> service = nullptr);
  ~NotificationModule() override;
  std::string_view name() const override { return "notification"; }
  Result<void, std::string> init(shell::ModuleContext& ctx) override;
  void invoke(shell::App& app, shell::Invocation& inv, std::string_view command) override;

  struct State;

 private:
  // Shared with the service's reports, which may come after the module is gone.
  std::shared_ptr<State> state_;
  shell::TableModule commands_{"notification"};
};

// The program's icon as sent with a notification: at most `side` pixels each way.
shell::Image notification_icon(const shell::Image& icon, std::uint32_t side = 64);

}  // namespace zephyn
