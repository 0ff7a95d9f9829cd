// Revealing files: the ShowItems call a file manager on the session bus receives, and the
// folders opened instead where none answers.
#include "shell/file_manager.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/headless/headless_backend.h"
#include "support/silent_bus.h"
#include "support/test_bus.h"

namespace zephyn::shell {
namespace {

namespace fs = std::filesystem;
using zephyn::testing::TestBus;

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup_id' direction='in'/></method>"
    "</interface></node>";

// A file manager on the bus, served from a thread of its own; it writes down each call.
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
    if (!bus_) {
      g_main_context_pop_thread_default(context_);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{&FakeFileManager::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", node->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    // Calls are dispatched to the context that was the thread's own at registration.
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~FakeFileManager() {
    if (thread_.joinable()) {
      g_main_loop_quit(loop_);
      thread_.join();
    }
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  bool ready() const { return bus_ != nullptr; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self) {
    auto* fm = static_cast<FakeFileManager*>(self);
    gchar* text = g_variant_print(parameters, FALSE);
    {
      std::lock_guard lock(fm->mu_);
      fm->calls_.push_back(std::string(method) + " " + text);
    }
    g_free(text);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The headless back end's starts written down; named otherwise, it is revealed for as any
// desktop back end is, through the bus.
struct RecordingBackend : HeadlessBackend {
  using Lines = std::shared_ptr<std::vector<std::string>>;
  explicit RecordingBackend(std::string_view name = "desktop",
                            Lines out = std::make_shared<std::vector<std::string>>())
      : HeadlessBackend([out](const std::string& line) { out->push_back(line); }),
        lines(std::move(out)),
        own_name(name) {}
  std::string_view name() const override { return own_name; }

  Lines lines;
  std::string_view own_name;
};

TEST(FileUri, PercentEncodesEveryByteOutsideTheUnreservedSet) {
  const struct {
    const char* path;
    const char* uri;
  } cases[] = {
      {"/home/u/a.txt", "file:///home/u/a.txt"},
      {"/tmp/x y/é.txt", "file:///tmp/x%20y/%C3%A9.txt"},
      {"/a/#?%&;\n", "file:///a/%23%3F%25%26%3B%0A"},
      {"/A-Z_0.9~", "file:///A-Z_0.9~"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_uri(c.path), c.uri) << c.path;
}

TEST(RevealItems, TheFileManagerShowsTheFilesOrTheirFoldersOpen) {
  TestBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  const std::vector<fs::path> paths{"/tmp/x y/é.txt", "/tmp/x y/b", "/srv/c"};
  {
    RecordingBackend backend;
    // Nobody owns the name: each folder opens once, in the order of the paths.
    ASSERT_TRUE(reveal_items(backend, paths).ok());
    EXPECT_EQ(*backend.lines, (std::vector<std::string>{R"({"launch":["xdg-open","/tmp/x y"]})",
                                                        R"({"launch":["xdg-open","/srv"]})"}));
  }
  {
    FakeFileManager fm(bus.address());
    ASSERT_TRUE(fm.ready());
    RecordingBackend backend;
    ASSERT_TRUE(reveal_items(backend, paths).ok());
    EXPECT_EQ(fm.calls(),
              (std::vector<std::string>{"ShowItems (['file:///tmp/x%20y/%C3%A9.txt', "
                                        "'file:///tmp/x%20y/b', 'file:///srv/c'], '')"}));
    EXPECT_TRUE(backend.lines->empty());
    // The headless back end never asks the bus.
    RecordingBackend headless("headless");
    ASSERT_TRUE(reveal_items(headless, {"/srv/c"}).ok());
    EXPECT_EQ(*headless.lines, (std::vector<std::string>{R"({"launch":["xdg-open","/srv"]})"}));
    EXPECT_EQ(fm.calls().size(), 1u);
  }
  // No bus at all: the same as no file manager.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zephyn-bus", 1);
  RecordingBackend backend;
  ASSERT_TRUE(reveal_items(backend, {"/srv/c"}).ok());
  EXPECT_EQ(*backend.lines, (std::vector<std::string>{R"({"launch":["xdg-open","/srv"]})"}));
  // A bus that takes the connection and never answers: the same, once the connection's time is
  // up (the call used to wait for ever).
  zephyn::testing::SilentBus silent;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", silent.address().c_str(), 1);
  RecordingBackend quiet;
  ASSERT_TRUE(reveal_items(quiet, {"/srv/c"}).ok());
  EXPECT_EQ(*quiet.lines, (std::vector<std::string>{R"({"launch":["xdg-open","/srv"]})"}));
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace zephyn::shell
