// The tray icon on GTK: a StatusNotifierItem on the session bus when a panel there shows such
// items, else a GtkStatusIcon (the X11 system tray).
#pragma once

#include <memory>

#include "shell/gtk/gtk_internal.h"

namespace zephyn::shell::gtk {

// Main thread.
Result<std::shared_ptr<Tray>, std::string> make_status_icon(
    std::shared_ptr<GtkBackend::Impl> backend, App& app, const TrayOptions& options);

}  // namespace zephyn::shell::gtk
