// Placeholder outputs until the configured log (stdout, webview hook, logs.log) is in place.
#include "base/log.h"

#include <cstdio>

namespace zephyn::logging {

bool enabled(std::string_view, Level level) { return level <= Level::Debug; }

void log(std::string_view target, Level level, std::string_view message) {
  std::fprintf(stderr, "[%.*s] %.*s\n", int(target.size()), target.data(), int(message.size()),
               message.data());
}

}  // namespace zephyn::logging
