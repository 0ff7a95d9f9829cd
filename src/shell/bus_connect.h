// Connecting to a D-Bus message bus without ever waiting on it: the address lookup, the
// authentication and the Hello call run on a worker thread, and the caller hears back within
// a time limit whatever the bus does (a socket that accepts and never answers included).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;

namespace zephyn::shell {

// How long a bus may take to take us in.
inline constexpr int kBusConnectTimeoutMs = 2000;

// The reason given when the bus took longer.
inline constexpr std::string_view kBusTimeoutReason = "the bus did not answer within 2 s";

// A new private connection (the caller owns the reference), or why there is none.
using BusConnected = std::function<void(Result<GDBusConnection*, std::string>)>;

// Connects to `address` (a D-Bus address; empty: the session bus, looked up on the worker,
// or the one guard_session_bus() kept).
// Returns at once; `done` runs once, on the calling thread's thread-default main context,
// which the caller keeps iterating. A cancel through `cancel` (may be null) ends the attempt
// early with the cancellation's reason.
void connect_bus(std::string address, BusConnected done, GCancellable* cancel = nullptr);

// The same for a worker thread that may wait: returns within the limit.
Result<GDBusConnection*, std::string> connect_bus_sync(std::string address);

// Closes and lets go of a connection made above (null: nothing).
void close_bus(GDBusConnection* connection);

// What the libraries the desktop program loads are pointed at when the session bus does not
// answer: an address every D-Bus library fails to connect to at once.
inline constexpr std::string_view kUnreachableBus = "unix:path=/dev/null";

// Called once at start, before any library has connected (GTK's accessibility bridge and
// portals, WebKit): they connect to the session bus without a time limit and would wait for a
// bus that takes the connection and never answers, the window never coming. When
// DBUS_SESSION_BUS_ADDRESS names such a bus, they are pointed at kUnreachableBus instead,
// while the program's own connections (connect_bus with no address) keep trying the named
// one, each within the limit. Returns why it did so, none when the bus answered or failed at
// once. Changes the environment: call it while no other thread reads it.
std::optional<std::string> guard_session_bus();

}  // namespace zephyn::shell
