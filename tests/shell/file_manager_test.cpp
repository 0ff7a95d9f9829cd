// Revealing files: the ShowItems call a file manager on the session bus receives, and the
// folders opened instead where none answers.
#include "shell/file_manager.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/headless/headless_backend.h"
#include "support/bus_service.h"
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
  explicit FakeFileManager(const std::string& address)
      : service_(address,
                 {"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kIntrospection,
                  std::bind_front(&FakeFileManager::on_call, this), nullptr},
                 "the file manager") {}

  bool ready() const { return service_.connection() != nullptr; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void on_call(std::string_view method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    gchar* text = g_variant_print(parameters, FALSE);
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::string(method) + " " + text);
    }
    g_free(text);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  testing::BusService service_;  // last: its calls use the members above until it goes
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
