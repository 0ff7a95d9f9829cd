// Showing files in the desktop's file manager: the `org.freedesktop.FileManager1` `ShowItems`
// call on the session bus, which file managers of Linux desktops answer by opening the folder
// with the files selected.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace zephyn::shell {

class Backend;

// "file://" URIs of absolute paths, each byte outside the unreserved set percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// Asks the file manager to show `paths` selected. Blocks until it answers (at most a few
// seconds): call it off the main thread. Fails without a session bus or a file manager on it.
Result<void, std::string> show_items_in_file_manager(
    const std::vector<std::filesystem::path>& paths);

// Opens the folder of each path (each folder once) with xdg-open through `backend`.
Result<void, std::string> open_parent_folders(Backend& backend,
                                              const std::vector<std::filesystem::path>& paths);

// Shows `paths` in the file manager; where none answers on the session bus, opens their
// folders instead. The headless back end asks no bus: it records the folders' starts. Blocks
// while the bus answers: call it off the main thread.
Result<void, std::string> reveal_items(Backend& backend,
                                       const std::vector<std::filesystem::path>& paths);

}  // namespace zephyn::shell
