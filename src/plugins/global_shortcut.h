// The "global-shortcut" module: key combinations a page takes for the whole desktop, each
// reported on the page's channel when pressed and released in any program.
#pragma once

#include <memory>

#include "shell/module.h"

namespace zephyn {

std::unique_ptr<shell::Module> global_shortcut_module();

}  // namespace zephyn
