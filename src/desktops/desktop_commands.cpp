/*
 * Registers four desktop commands with the registry, binding each command name to its handler and
 * named arguments; set_height and get_windows_scale_info are added as synchronous, the two window
 * payload commands as asynchronous.
 */
#include "desktops/desktop_commands.h"

#include "desktops/window_metrics.h"
#include "desktops/window_payload.h"

namespace zephyn::desktops {

void register_desktop_commands(CommandRegistry& registry) {
  registry.add_sync<&set_height>(command_name::set_height, arg<std::uint32_t, "height">);
  registry.add_sync(command_name::get_windows_scale_info, &get_windows_scale_info);
  registry.add_async<&push_window_payload>(
      command_name::push_window_payload, arg<std::string, "label">, arg<nlohmann::json, "payload">);
  registry.add_async<&get_window_payload>(command_name::get_window_payload,
                                          arg<std::string, "label">, arg<bool, "once">);
}

}  // namespace zephyn::desktops
