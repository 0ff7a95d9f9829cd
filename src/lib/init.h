// Builds the central parts of AppData at start-up: the settings, the start-up database
// (migrated), the signed-in user's session (empty), the credentials (no pair) and the backend
// request client reading its tokens from them.
#pragma once

#include <memory>

#include "base/async.h"
#include "base/error.h"
#include "context/app_data.h"
#include "shell/app.h"

namespace zephyn {

inline constexpr std::string_view kAppTarget = "zephyn_app_lib";
inline constexpr std::string_view kBasicAuthVariable = "ZEPHYN_IM_BASIC_AUTH";

// Reads the settings under the application's resource directory and opens the database in
// its application-data directory. Fails with "Failed to load configuration: {}", the
// database's own error, or "Failed to create request client: {}".
Awaitable<AppResult<AppDataCore>> init_app_data(shell::App& app);

// The Authorization header value: the padded standard Base64 of the credential from
// ZEPHYN_IM_BASIC_AUTH (also when empty), else of the shipped setting (with a warning);
// none when neither exists.
std::optional<std::string> basic_authorization(const shell::App& app);
// The same, taking the shipped setting from a base.yaml already read (none: read the file).
std::optional<std::string> basic_authorization(const shell::App& app,
                                               const configuration::ConfigValue* base_file);

}  // namespace zephyn
