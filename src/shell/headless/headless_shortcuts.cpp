/*
 * Keeps the combinations this program grabbed and the ones a simulated other program took, each as
 * its canonical accelerator text, and lets a headless driver press a combination with a control
 * request. A grab fails with Taken once take_shortcut has claimed that text. A press reaches the
 * handler only for a grabbed combination, as Pressed then Released. mu_ guards both sets and the
 * handler.
 */
#include "shell/headless/headless_shortcuts.h"

namespace zephyn::shell {

Result<void, GrabFailure> HeadlessShortcuts::grab(const Accelerator& accelerator) {
  std::lock_guard lock(mu_);
  // Only earlier takes block a grab: a take_shortcut that arrives after a grab leaves the grab in
  // grabbed_.
  if (taken_.contains(accelerator.canonical()))
    return Err(GrabFailure{GrabFailure::Kind::Taken, {}});
  grabbed_.insert(accelerator.canonical());
  return {};
}

void HeadlessShortcuts::ungrab(const Accelerator& accelerator) {
  std::lock_guard lock(mu_);
  grabbed_.erase(accelerator.canonical());
}

void HeadlessShortcuts::set_handler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::optional<ControlReply> HeadlessShortcuts::control(App&, std::string_view name,
                                                       const nlohmann::json& request) {
  // Other control names get nullopt, so this object leaves the request unanswered.
  if (name != "press_shortcut" && name != "take_shortcut") return std::nullopt;
  const std::string text = request.at("shortcut").get<std::string>();
  auto accelerator = parse_accelerator(text);
  if (!accelerator) return ControlReply(Err(invalid_shortcut_text(text, accelerator.error())));
  Handler handler;
  {
    std::lock_guard lock(mu_);
    if (name == "take_shortcut") {
      taken_.insert(accelerator->canonical());
      return ControlReply(nullptr);
    }
    // A combination nobody took goes to whatever has the focus: not to this program.
    if (!grabbed_.contains(accelerator->canonical())) return ControlReply(false);
    // The handler is copied under the lock and called after it is released, so a handler that
    // grabs, ungrabs or sets a handler does not block on mu_.
    handler = handler_;
  }
  if (handler) {
    handler(*accelerator, ShortcutState::Pressed);
    handler(*accelerator, ShortcutState::Released);
  }
  return ControlReply(true);
}

}  // namespace zephyn::shell
