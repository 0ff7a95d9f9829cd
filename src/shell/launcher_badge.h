// The launcher's badge: the count a dock or panel shows on the program's icon, sent as the
// `com.canonical.Unity.LauncherEntry` `Update` signal on the session bus (what Linux docks
// and panels listen to).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zephyn::shell {

// "application://<desktop file id>", the entry the signal is about.
std::string launcher_entry_uri(std::string_view desktop_id);

// Queues the signal with `count` (none hides the badge, as does a count of 0) and returns at
// once: connecting to the bus never holds up the caller. Without a session bus nothing is
// sent.
void send_launcher_badge(std::string app_uri, std::optional<std::int64_t> count);

}  // namespace zephyn::shell
