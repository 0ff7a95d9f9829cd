// The page's file-system calls under a hostile local process: a folder inside the scope that
// keeps trading places with a link to a private folder.
#include "lib/plugins/fs_module.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "base/safe_open.h"
#include "manifest/permissions.h"
#include "shell/app.h"
#include "shell/headless/headless_backend.h"
#include "support/link_flipper.h"

namespace zephyn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An application with the file-system module alone, its home folder in a temporary folder.
class FsApp {
 public:
  FsApp() {
    char tmpl[] = "/tmp/zephyn-fs-module-XXXXXX";
    root_ = mkdtemp(tmpl);
    shell::AppContext ctx;
    ctx.info = {"Zephyn", "3.0.9", "com.zephyn.pc"};
    // The temporary folder is in the scope: its own, so that the rest of the test folder is not.
    fs::create_directories(root_ / "tmp");
    ctx.env = [root = root_](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return (root / "home").string();
      if (name == "TMPDIR") return (root / "tmp").string();
      return std::nullopt;
    };
    ctx.permission_check = [](std::string_view key, std::string_view window,
                              std::string_view webview, bool local) {
      return manifest::check_plugin_invocation(manifest::permission_table(), key, window, webview,
                                               local);
    };
    shell::AppBuilder builder;
    builder.module(std::make_unique<FsModule>(manifest::permission_table()));
    auto built = builder.build(std::move(ctx),
                               std::make_unique<shell::HeadlessBackend>([](const std::string&) {}));
    if (built.ok()) app_ = std::move(built->app);
  }
  ~FsApp() {
    app_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

  // A call from the window "login"; {"ok": ...} or {"error": ...}.
  json call(const std::string& cmd, json args) {
    auto reply = std::make_shared<std::promise<shell::InvokeReply>>();
    auto future = reply->get_future();
    shell::Invocation inv;
    inv.command = cmd;
    inv.args = std::move(args);
    inv.window_label = inv.webview_label = "login";
    inv.origin = shell::Origin::local();
    inv.responder =
        shell::Responder(cmd, [reply](shell::InvokeReply r) { reply->set_value(std::move(r)); });
    app_->handle_invocation(std::move(inv));
    auto r = future.get();
    return r.ok() ? json{{"ok", json::parse(shell::write_json(*r))}} : json{{"error", r.error()}};
  }

 private:
  fs::path root_;
  std::unique_ptr<shell::App> app_;
};

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Run with openat2 and with the walk used where the kernel lacks it.
class FsModuleRace : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { safe_open::detail::force_walk(GetParam()); }
  void TearDown() override { safe_open::detail::force_walk(false); }
};

TEST_P(FsModuleRace, NoByteOfTheFileOutsideIsReadOrWritten) {
  FsApp h;
  const fs::path downloads = h.root() / "home" / "Downloads";
  const fs::path outside = h.root() / "private";
  fs::create_directories(downloads / "flip");
  fs::create_directories(outside);
  write(downloads / "flip" / "note.txt", "inside");
  write(outside / "note.txt", "SECRET");
  const std::string note = (downloads / "flip" / "note.txt").string();
  const std::string fresh = (downloads / "flip" / "fresh.txt").string();
  // The scope admits the note while nothing races.
  ASSERT_EQ(h.call("plugin:fs|read_text_file", {{"path", note}}), json({{"ok", "inside"}}));

  const struct {
    const char* command;
    json args;
  } cases[] = {
      {"plugin:fs|read_text_file", {{"path", note}}},
      {"plugin:fs|read_file", {{"path", note}}},
      {"plugin:fs|write_text_file", {{"path", note}, {"data", "inside"}}},
      {"plugin:fs|write_text_file", {{"path", fresh}, {"data", "planted"}}},
      {"plugin:fs|write_file", {{"path", fresh}, {"data", {112, 108}}}},
      {"plugin:fs|mkdir", {{"path", fresh + ".d"}, {"options", {{"recursive", true}}}}},
      {"plugin:fs|remove", {{"path", fresh}}},
  };
  testing::LinkFlipper flipper(downloads / "flip", outside);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (" " + c.args.dump()));
    for (int i = 0; i < 200; ++i) {
      const json reply = h.call(c.command, c.args);
      if (!reply.contains("ok")) continue;  // refused or failed: both keep the secret
      if (c.args.contains("data")) continue;
      if (reply["ok"].is_string()) ASSERT_EQ(reply["ok"], "inside");
      if (reply["ok"].is_array())
        ASSERT_EQ(reply["ok"], json::array({105, 110, 115, 105, 100, 101}));
    }
  }
  EXPECT_GT(flipper.swaps(), 0u);
  EXPECT_EQ(read(outside / "note.txt"), "SECRET");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator{}), 1);
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, FsModuleRace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace zephyn
