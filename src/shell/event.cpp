/*
 * Checks event names one character at a time against an ASCII allow-list.
 */
#include "shell/event.h"

namespace zephyn::shell {

bool is_valid_event_name(std::string_view name) {
  // Without this, an empty name would pass the loop.
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace zephyn::shell
