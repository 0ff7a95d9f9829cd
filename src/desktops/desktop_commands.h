// The desktop module's front-end commands.
#pragma once

#include "context/command_registry.h"

namespace zephyn::desktops {

// Adds this module's commands; each file pair of the module adds its lines here.
void register_desktop_commands(CommandRegistry& registry);

}  // namespace zephyn::desktops
