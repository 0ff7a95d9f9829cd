#include "desktops/desktop_commands.h"

#include "desktops/window_metrics.h"
#include "desktops/window_payload.h"

namespace zephyn::desktops {

void register_desktop_commands(CommandRegistry& registry) {
  registry.add_sync("set_height", &set_height);
  registry.add_sync("get_windows_scale_info", &get_windows_scale_info);
  registry.add_async("push_window_payload", &push_window_payload);
  registry.add_async("get_window_payload", &get_window_payload);
}

}  // namespace zephyn::desktops
