// The log facade: log(target, level, message). Targets are module paths such as
// "zephyn_app_lib::command::setting_command"; limits apply by nearest "::" prefix.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace zephyn::logging {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Writes one record to every output whose limit lets it through.
void log(std::string_view target, Level level, std::string_view message);

// Whether a record of this target and level would be written at all.
bool enabled(std::string_view target, Level level);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Error)) log(target, Level::Error, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Warn)) log(target, Level::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Info)) log(target, Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Debug)) log(target, Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Trace)) log(target, Level::Trace, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zephyn::logging
