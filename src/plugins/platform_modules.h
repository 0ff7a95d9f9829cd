// The seventeen platform modules, in their registration order. Each answers the
// commands the program's front end needs; every other granted command is answered with
// "not available on this platform".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "manifest/permissions.h"
#include "shell/module.h"
#include "shell/single_instance.h"

namespace zephyn {

namespace shell {
class App;
}  // namespace shell

namespace media_ipc {
class MediaHelper;
}  // namespace media_ipc

// Whether a page of `app` asked for the program to start again (process|restart): the loop
// has ended as on a normal exit, and the caller starts the new process once everything is
// shut down. Asked before the application goes, which holds the answer.
bool restart_requested(const shell::App& app);

// The log module's event level numbers (Trace 1 ... Error 5).
int webview_log_level(int facade_level);

// `args`: this process's arguments, handed to the running instance by a second start, which
// the running instance passes to `on_second_instance`.
// `media`: the media helper that decodes pictures.
std::vector<std::unique_ptr<shell::Module>> make_platform_modules(
    const manifest::PermissionTable& table, std::vector<std::string> args,
    shell::SecondInstanceHandler on_second_instance, media_ipc::MediaHelper& media);

// The program's own versions of desktop-layer modules, registered in their place
// (AppBuilder::core_module): "image", "menu" and "tray", which make images, menus and tray
// icons for the pages.
std::vector<std::unique_ptr<shell::Module>> make_core_module_overrides(
    media_ipc::MediaHelper& media);

}  // namespace zephyn
