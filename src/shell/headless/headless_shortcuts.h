// Global shortcuts on the headless back end: grabs are recorded; the driver presses a
// combination (`press_shortcut`) or has another program take one first (`take_shortcut`).
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "shell/global_shortcuts.h"
#include "shell/headless/headless_controls.h"

namespace zephyn::shell {

class HeadlessShortcuts : public GlobalShortcuts, public HeadlessControls {
 public:
  Result<void, GrabFailure> grab(const Accelerator& accelerator) override;
  void ungrab(const Accelerator& accelerator) override;
  void set_handler(Handler handler) override;

  std::optional<ControlReply> control(App& app, std::string_view name,
                                      const nlohmann::json& request) override;

 private:
  std::mutex mu_;
  Handler handler_;
  std::set<std::string> grabbed_;  // canonical forms
  std::set<std::string> taken_;    // held by "another program"
};

}  // namespace zephyn::shell
