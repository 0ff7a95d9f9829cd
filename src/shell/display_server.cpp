/*
 * Picks the GDK back-end list from environment values read through the caller's lookup function.
 */
#include "shell/display_server.h"

namespace zephyn::shell {

std::optional<std::string> preferred_gdk_backends(
    const std::function<std::optional<std::string>(std::string_view)>& env) {
  const auto set = [&](std::string_view name) {
    auto value = env(name);
    // An empty value counts as unset.
    return value && !value->empty();
  };
  if (set("GDK_BACKEND") || !set("DISPLAY")) return std::nullopt;
  return std::string("x11,*");
}

}  // namespace zephyn::shell
