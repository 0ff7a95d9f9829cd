// What the program and its extension in WebKit's web process say to each other. Both sides
// include this; it needs GLib alone.
#pragma once

#include <string_view>

namespace zephyn::shell::gtk {

// From the extension once it is loaded: events may go through it from now on.
inline constexpr char kExtensionReadyMessage[] = "zephyn-extension-ready";

// To the extension: one event for several pages, as "(asatay)": the origins of the program's
// own pages, the ids of the target pages, and the delivery script (NUL-terminated bytes).
inline constexpr char kEventMessage[] = "zephyn-event";
inline constexpr char kEventMessageType[] = "(asatay)";

// To the extension, for one page: the bytes of a reply as "(tay)": the call's id and the bytes.
// The page's call resolves with them as a Uint8Array.
inline constexpr char kBytesMessage[] = "zephyn-bytes";
inline constexpr char kBytesMessageType[] = "(tay)";

// Whether `url` lies under `origin` ("zephyn://localhost"): the origin must end where the URL
// goes on, so "zephyn://localhost.evil" is not under it.
inline bool under_origin(std::string_view url, std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  if (origin.empty() || url.substr(0, origin.size()) != origin) return false;
  return url.size() == origin.size() || url[origin.size()] == '/' || url[origin.size()] == '?' ||
         url[origin.size()] == '#';
}

}  // namespace zephyn::shell::gtk
