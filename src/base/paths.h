// Where the program finds its resources and keeps its data, cache and logs.
// Lookups only: nothing is created here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace zephyn::paths {

// The application identifier; data and cache folders are named after it.
inline constexpr const char* kIdentifier = "com.zephyn.pc";

// $ZEPHYN_RESOURCE_DIR when set and not empty, else the folder of the running executable.
Result<std::filesystem::path, std::string> resource_dir();

// $XDG_DATA_HOME/com.zephyn.pc ($HOME/.local/share when XDG_DATA_HOME is unset, empty
// or relative).
Result<std::filesystem::path, std::string> app_data_dir();

// $XDG_CACHE_HOME/com.zephyn.pc ($HOME/.cache when XDG_CACHE_HOME is unset, empty or
// relative).
Result<std::filesystem::path, std::string> app_cache_dir();

// <app_data_dir>/logs.
Result<std::filesystem::path, std::string> app_log_dir();

}  // namespace zephyn::paths
