/*
 * Each setter stores its value in state_ under mu_ and then calls the back end's show_ hook with
 * the lock released, so a hook never runs while mu_ is held. The state keeps the new value even
 * when the hook fails. set_icon works the other way round: has_icon is noted only after show_icon
 * succeeds. set_menu and set_show_menu_on_left_click only change the state, which menu_for reads
 * when a press arrives.
 */
#include "shell/tray_base.h"

#include "shell/menu.h"

namespace zephyn::shell {

// The options' icon is not read here, so has_icon stays false until the back end calls note_icon.
TrayBase::TrayBase(const TrayOptions& options) : id_(options.id) {
  state_.tooltip = options.tooltip;
  state_.title = options.title;
  state_.menu = options.menu;
  state_.menu_on_left_click = options.show_menu_on_left_click;
}

std::optional<std::string> TrayBase::tooltip() const {
  std::lock_guard lock(mu_);
  return state_.tooltip;
}

Result<void, std::string> TrayBase::set_tooltip(std::optional<std::string> tooltip) {
  {
    std::lock_guard lock(mu_);
    state_.tooltip = tooltip;
  }
  return show_tooltip(tooltip);
}

Result<void, std::string> TrayBase::set_icon(std::optional<Image> icon) {
  const bool has = icon.has_value();
  auto shown = show_icon(icon);
  // A failed show leaves has_icon as it was; a successful set of none makes it false.
  if (shown) note_icon(has);
  return shown;
}

Result<void, std::string> TrayBase::set_visible(bool visible) {
  {
    std::lock_guard lock(mu_);
    state_.visible = visible;
  }
  return show_visible(visible);
}

Result<void, std::string> TrayBase::set_title(std::optional<std::string> title) {
  {
    std::lock_guard lock(mu_);
    state_.title = title;
  }
  return show_title(title);
}

// No hook is called: the new menu takes effect at the next menu_for.
Result<void, std::string> TrayBase::set_menu(std::shared_ptr<MenuItem> menu) {
  std::lock_guard lock(mu_);
  state_.menu = std::move(menu);
  return {};
}

void TrayBase::set_show_menu_on_left_click(bool on) {
  std::lock_guard lock(mu_);
  state_.menu_on_left_click = on;
}

bool TrayBase::has_icon() const {
  std::lock_guard lock(mu_);
  return state_.has_icon;
}

void TrayBase::note_icon(bool has_icon) {
  std::lock_guard lock(mu_);
  state_.has_icon = has_icon;
}

std::shared_ptr<MenuItem> TrayBase::menu_for(MouseButton button) const {
  std::lock_guard lock(mu_);
  const auto& menu = state_.menu;
  // A closed menu gives none for every button.
  if (!menu || menu->closed()) return nullptr;
  // The middle button never pops a menu.
  if (button == MouseButton::Right || (button == MouseButton::Left && state_.menu_on_left_click))
    return menu;
  return nullptr;
}

TrayBase::State TrayBase::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

}  // namespace zephyn::shell
