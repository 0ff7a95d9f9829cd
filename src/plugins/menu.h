// The "menu" and "tray" modules the program registers in place of the desktop layer's: menus,
// their items and tray icons that a page makes, held as its resources. The menus show as
// window menu bars, pop-ups and tray icon menus through the back end's MenuHost.
#pragma once

#include <memory>

#include "media_ipc/media_helper_client.h"
#include "shell/module.h"

namespace zephyn {

// `helper` decodes the icons given as picture bytes.
std::unique_ptr<shell::Module> menu_module(media_ipc::MediaHelper& helper);
std::unique_ptr<shell::Module> tray_module(media_ipc::MediaHelper& helper);

}  // namespace zephyn
