#include "shell/file_manager.h"

#include <gio/gio.h>

#include <algorithm>
#include <memory>

#include "base/log.h"
#include "shell/app.h"
#include "shell/bus_connect.h"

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
  // came up after the start is found, and nothing stays open between calls. A bus that takes
  // the connection and never answers fails it within the connection's time limit.
  auto connected = connect_bus_sync({});
  if (!connected) return Err("no session bus: " + connected.error());
  std::unique_ptr<GDBusConnection, void (*)(GDBusConnection*)> owned(*connected, close_bus);
  GDBusConnection* bus = owned.get();
  GError* error = nullptr;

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
