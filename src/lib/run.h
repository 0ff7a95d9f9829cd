// Start-up: assembles the desktop application (its platform modules in their fixed
// order, the window-event handler, the command dispatcher, the setup hook), has the
// manifest built on a thread of its own, builds the application and runs its loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "shell/app.h"

namespace zephyn {

struct RunOptions {
  // The process's arguments (handed to a running instance on a second start).
  std::vector<std::string> args;
};

// The loop's exit status, or the request error around the build failure (the caller logs
// "Failed to setup desktop application: {}" and exits with status 1).
AppResult<int> run(std::unique_ptr<shell::Backend> backend, RunOptions options = {});

// The seventeen platform module names in registration order.
const std::vector<std::string>& platform_module_names();

}  // namespace zephyn
