#include "shell/file_manager.h"

#include <gio/gio.h>

#include <algorithm>
#include <memory>

#include "base/log.h"
#include "shell/app.h"

namespace zephyn::shell {
namespace {

constexpr std::string_view kTarget = "zephyn_shell";
constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr const char* kPath = "/org/freedesktop/FileManager1";
// A file manager that is started by the call answers after it has come up.
constexpr int kTimeoutMs = 10000;

std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char c : path.native()) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                       b == '-' || b == '.' || b == '_' || b == '~' || b == '/';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

Result<void, std::string> show_items_in_file_manager(
    const std::vector<std::filesystem::path>& paths) {
  // A connection of its own for each call: the address is read now, so a session bus that
  // came up after the start is found, and nothing stays open between calls.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return Err("no session bus: " + error_text(error));
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) return Err("no session bus: " + error_text(error));
  std::unique_ptr<GDBusConnection, void (*)(GDBusConnection*)> owned(bus, [](GDBusConnection* c) {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  });

  std::vector<std::string> uris;
  for (const auto& p : paths) uris.push_back(file_uri(p));
  std::vector<GVariant*> items;
  for (const auto& uri : uris) items.push_back(g_variant_new_string(uri.c_str()));
  GVariant* args[] = {g_variant_new_array(nullptr, items.data(), items.size()),
                      g_variant_new_string("")};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kName, kPath, kName, "ShowItems", g_variant_new_tuple(args, 2), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
  if (!reply) return Err(error_text(error));
  g_variant_unref(reply);
  return {};
}

Result<void, std::string> open_parent_folders(Backend& backend,
                                              const std::vector<std::filesystem::path>& paths) {
  std::vector<std::filesystem::path> opened;
  for (const auto& p : paths) {
    auto parent = p.parent_path();
    if (std::find(opened.begin(), opened.end(), parent) != opened.end()) continue;
    opened.push_back(parent);
    if (auto ok = backend.launch({"xdg-open", parent.string()}); !ok) return ok;
  }
  return {};
}

Result<void, std::string> reveal_items(Backend& backend,
                                       const std::vector<std::filesystem::path>& paths) {
  if (paths.empty()) return {};
  if (backend.name() != "headless") {
    auto shown = show_items_in_file_manager(paths);
    if (shown) return {};
    logging::debug(kTarget, "No file manager showed the items ({}); opening their folders",
                   shown.error());
  }
  return open_parent_folders(backend, paths);
}

}  // namespace zephyn::shell
