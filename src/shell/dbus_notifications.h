// The desktop's notification service over D-Bus (org.freedesktop.Notifications on the
// session bus), through GIO's GDBus. Every call is asynchronous and runs on a GLib loop
// thread of its own, so neither the program's main loop nor its absence matters.
#pragma once

#include <memory>
#include <string>

#include "shell/notifications.h"

namespace zephyn::shell {

// A show that has not been answered by then fails.
inline constexpr int kNotifyTimeoutMs = 2000;

// "notification service is not available: <reason>"
std::string notification_service_unavailable_text(std::string_view reason);

// `bus_address`: the bus to connect to (a D-Bus address); empty: the session bus. The bus is
// connected at the first show and again after it went away.
std::shared_ptr<NotificationService> make_dbus_notification_service(std::string bus_address = {});

}  // namespace zephyn::shell
