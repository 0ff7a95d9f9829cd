// zephyn-headless end to end: start-up order, the settings commands, command routing and
// its refusals, permission and scope checks, the tray tooltip and the second start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "manifest/updater.h"
#include "support/headless_program.h"
#include "support/silent_bus.h"

namespace zephyn::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The base settings select the "test" profile and carry the basic-auth pair in the file itself.
const char* kBaseYaml = R"(active_config: test
im_basic_auth: "id:secret"
)";

// The backend points at port 9 on the loopback address. Nothing listens there, so any request
// fails at once, as the transfer-library test relies on.
const char* kTestYaml = R"(database:
  sqlite_file: test.sqlite
backend:
  base_url: http://127.0.0.1:9/api
  ws_url: ws://127.0.0.1:9/ws
minio:
  endpoint: http://127.0.0.1:9000
  bucket: files
  access_key: minio-access-key-value
  secret_key: minio-secret-key-value
  region: local
  download_domain: http://127.0.0.1:9000
)";

// A fresh resource folder with settings, and fresh XDG folders, per test.
class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Downloads folder is made before start, and XDG_DOWNLOAD_DIR points at it. The fs scope
    // and the "Download" base directory used below resolve to this folder.
    fs::create_directories(root_ / "home/Downloads");
    program_.write_settings(kBaseYaml, kTestYaml);
    program_.env()["XDG_DOWNLOAD_DIR"] = (root_ / "home/Downloads").string();
  }

  static void write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }

  // Returns without waiting for start-up. Used where start-up is expected to fail, or for a second
  // start that exits at once.
  std::unique_ptr<HeadlessClient> start(const std::map<std::string, std::string>& extra = {}) {
    return program_.start(extra);
  }
  // Starts the program and waits until its state is ready.
  std::unique_ptr<HeadlessClient> start_ready(
      const std::map<std::string, std::string>& extra = {}) {
    return program_.start_ready(extra);
  }

  // A command that returns nothing replies with "ok": null. Checking for the key alone would also
  // accept a reply carrying a value.
  static bool ok_null(const json& reply) { return reply.contains("ok") && reply["ok"].is_null(); }

  // For a reply without an error, the returned text embeds the whole reply. A failing comparison
  // then shows what came back instead of reading a missing key.
  static std::string error_of(const json& reply) {
    return reply.contains("error") ? reply["error"].get<std::string>()
                                   : "<no error: " + reply.dump() + ">";
  }

  HeadlessProgram program_{"zephyn-headless"};
  // Built from program_, which is declared first; the two declarations must keep this order.
  const fs::path root_ = program_.root();
};

// The windows declared for start-up appear hidden, in declaration order. Then comes the tray icon,
// then the ready event broadcast to every window, then the tray again.
TEST_F(HeadlessTest, DeclaredWindowsThenSetupThenReadyEventThenTray) {
  auto c = start_ready();
  EXPECT_EQ(c->invoke("is_app_state_ready")["ok"], true);
  auto lines = c->lines();
  std::vector<std::string> order;
  for (const auto& l : lines) {
    if (l.contains("window") && l["window"] == "created") {
      EXPECT_EQ(l["visible"], false) << l.dump();
      order.push_back(l["label"]);
    } else if (l.contains("event") && l["event"] == "app-state-ready") {
      EXPECT_TRUE(l["payload"].is_null());
      EXPECT_EQ(l["target"], "*");
      order.push_back("app-state-ready");
    } else if (l.contains("tray") && l["tray"] == "created") {
      EXPECT_EQ(l["state"]["hasIcon"], true);
      order.push_back("tray");
    }
  }
  // "tray" appears twice: once as a declared window's label and once as the tray icon entry
  // written after the ready event.
  EXPECT_EQ(order, (std::vector<std::string>{"login", "tray", "notify", "capture", "checkupdate",
                                             "app-state-ready", "tray"}));
  auto login = c->control("window_state", {{"window", "login"}})["ok"];
  EXPECT_EQ(login["width"], 320);
  EXPECT_EQ(login["height"], 448);
  EXPECT_EQ(login["decorations"], false);
  EXPECT_EQ(login["transparent"], true);
  EXPECT_EQ(login["title"], "登录");
  // "home" is not among the declared windows, so asking for its state gives ok null.
  EXPECT_TRUE(ok_null(c->control("window_state", {{"window", "home"}})));
  EXPECT_EQ(c->finish(), 0) << c->error_output();
}

// The shared objects a process has mapped, by file name without its version ("libc.so").
std::set<std::string> shared_objects(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> out;
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    std::string name = line.substr(slash + 1);
    const auto so = name.find(".so");
    if (so == std::string::npos) continue;
    out.insert(name.substr(0, so + 3));
  }
  return out;
}

// Start-up makes no request, so the transfer library and the TLS, SSH, LDAP and Kerberos
// libraries behind it are not mapped until the first request needs them.
TEST_F(HeadlessTest, TheTransferLibraryLoadsAtTheFirstRequestNotAtStart) {
  auto c = start_ready();
  // Matches by prefix, so "libcurl" also covers a variant file name such as "libcurl-gnutls.so".
  auto mapped = [&](std::string_view prefix) {
    for (const auto& name : shared_objects(c->pid())) {
      if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  EXPECT_FALSE(mapped("libcurl"));
  EXPECT_FALSE(mapped("libssh2"));
  EXPECT_FALSE(mapped("libldap"));
  // The backend's port is closed: the sign-in fails, after the library was loaded for it.
  auto login = c->invoke("login_command", password_login_args());
  EXPECT_TRUE(login.contains("error")) << login.dump();
  EXPECT_TRUE(mapped("libcurl"));
  EXPECT_EQ(c->finish(), 0) << c->error_output();
}

// The libraries the program calls are in its own file, or opened at their first use: at start
// only the C and C++ runtimes (and the sanitizers' in a sanitizer build) are mapped. GLib and
// GIO come with the first read of the display settings, whose reply is unchanged.
TEST_F(HeadlessTest, StartUpMapsOnlyTheRuntimesAndGioComesWithTheDisplaySettings) {
  auto c = start_ready();
  // The sanitizer runtimes are listed so the same expectation holds in sanitizer builds. Any other
  // object mapped at start fails the test and is named in the output.
  const std::set<std::string> runtimes{"ld-linux-x86-64.so", "libc.so",     "libm.so",
                                       "libstdc++.so",       "libgcc_s.so", "libasan.so",
                                       "libubsan.so",        "libtsan.so"};
  std::vector<std::string> beyond;
  for (const auto& name : shared_objects(c->pid())) {
    if (!runtimes.count(name)) beyond.push_back(name);
  }
  EXPECT_EQ(beyond, std::vector<std::string>{});

  // The exact reply text, including id 1 because this is the client's first invoke. It pins the
  // default scale values when no desktop settings are read.
  EXPECT_EQ(c->invoke_raw("get_windows_scale_info"),
            R"({"id":1,"ok":{"system_dpi":96,"system_scale":1.0,"text_scale":1.0,)"
            R"("has_text_scaling":false}})");
  const auto after = shared_objects(c->pid());
  for (const char* name : {"libgio-2.0.so", "libgobject-2.0.so", "libglib-2.0.so"})
    EXPECT_TRUE(after.count(name)) << name;
  EXPECT_EQ(c->finish(), 0) << c->error_output();
}

TEST_F(HeadlessTest, GetSettingsRepliesTheWholeTreeInFieldOrder) {
  auto c = start_ready();
  // Compared as raw text, so field order matters. Sections absent from the test profile appear as
  // null.
  EXPECT_EQ(
      c->invoke_raw("get_settings"),
      R"({"id":1,"ok":{"database":{"sqlite_file":"test.sqlite"},)"
      R"("backend":{"base_url":"http://127.0.0.1:9/api","ws_url":"ws://127.0.0.1:9/ws"},)"
      R"("youdao":null,"tencent":null,)"
      R"("minio":{"endpoint":"http://127.0.0.1:9000","bucket":"files","access_key":"minio-access-key-value",)"
      R"("secret_key":"minio-secret-key-value","region":"local","download_domain":"http://127.0.0.1:9000"},)"
      R"("ice_server":null}})");
  EXPECT_EQ(c->finish(), 0);
}

TEST_F(HeadlessTest, UpdateSettingsChangesTheUrlsAndLogsThemMasked) {
  auto c = start_ready();
  // The object form is read by key. The extra key x is ignored, and an empty baseUrl is taken as
  // given. Other sections, the secret key included, are left as they were.
  EXPECT_TRUE(ok_null(c->invoke(
      "update_settings", {{"settings", {{"baseUrl", ""}, {"wsUrl", "ws://h/ws"}, {"x", 1}}}})));
  auto settings = c->invoke("get_settings")["ok"];
  EXPECT_EQ(settings["backend"]["base_url"], "");
  EXPECT_EQ(settings["backend"]["ws_url"], "ws://h/ws");
  EXPECT_EQ(settings["database"]["sqlite_file"], "test.sqlite");
  EXPECT_EQ(settings["minio"]["secret_key"], "minio-secret-key-value");

  // The array form is read by position.
  EXPECT_TRUE(
      ok_null(c->invoke("update_settings", {{"settings", json::array({"http://a", "ws://b"})}})));
  EXPECT_EQ(c->invoke("get_settings")["ok"]["backend"]["base_url"], "http://a");
  EXPECT_EQ(c->finish(), 0);

  // Reads the program's log after it ends. The "update settings" line must show the new base_url
  // and mask the keys with ***. Neither key value may appear anywhere in the log.
  std::string err = c->error_output();
  auto line_at = err.find("update settings: ");
  ASSERT_NE(line_at, std::string::npos) << err;
  std::string line = err.substr(line_at, err.find('\n', line_at) - line_at);
  EXPECT_NE(line.find(R"(base_url: "")"), std::string::npos) << line;
  EXPECT_EQ(err.find("minio-secret-key-value"), std::string::npos);
  EXPECT_EQ(err.find("minio-access-key-value"), std::string::npos);
  EXPECT_NE(line.find("***"), std::string::npos) << line;
}

TEST_F(HeadlessTest, UpdateSettingsRefusesBadArgumentsAndChangesNothing) {
  auto c = start_ready();
  struct Case {
    json args;
    std::string error;
  };
  const std::string prefix = "invalid args `settings` for command `update_settings`: ";
  // A missing settings key and each missing URL field are refused with their own message, all
  // under the same prefix.
  std::vector<Case> cases{
      {json::object(), prefix + "command update_settings missing required key settings"},
      {{{"settings", {{"baseUrl", "http://x"}}}}, prefix + "missing field `wsUrl`"},
      {{{"settings", {{"wsUrl", "ws://x"}}}}, prefix + "missing field `baseUrl`"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(error_of(c->invoke("update_settings", k.args)), k.error) << k.args.dump();
  // A null and a number in place of a URL text are refused too. Only the prefix is pinned for
  // these.
  for (json bad : {json{{"baseUrl", nullptr}, {"wsUrl", "ws://x"}},
                   json{{"baseUrl", 5}, {"wsUrl", "ws://x"}}}) {
    auto reply = c->invoke("update_settings", {{"settings", bad}});
    EXPECT_EQ(error_of(reply).rfind(prefix, 0), 0u) << reply.dump();
  }
  // After all the refusals the base URL is still the one from the settings file.
  EXPECT_EQ(c->invoke("get_settings")["ok"]["backend"]["base_url"], "http://127.0.0.1:9/api");
  EXPECT_EQ(c->finish(), 0);
}

TEST_F(HeadlessTest, OnlyExactCommandNamesAreFound) {
  auto c = start_ready();
  // Case, surrounding spaces, a dropped last letter and the empty name all miss. A lookup that
  // folded case, trimmed or matched prefixes would fail here.
  for (std::string name :
       std::vector<std::string>{"Audio", "audio ", " audio", "abcd", std::string(39, 'a'),
                                "is_app_state_read", "IS_APP_STATE_READY", ""}) {
    EXPECT_EQ(error_of(c->invoke(name)), "Command " + name + " not found");
  }
  EXPECT_EQ(c->finish(), 0);
}

TEST_F(HeadlessTest, ModuleCommandsPassThePermissionTable) {
  auto c = start_ready();
  // "home" is made through the control channel first, because the version command below is granted
  // only to that window.
  ASSERT_EQ(c->control("create_window",
                       {{"options", {{"label", "home"}, {"url", "/"}, {"visible", false}}}})["ok"],
            "home");
  struct Case {
    std::string cmd;
    std::string window;
    std::string origin;
    json args;
    // A default-constructed args value is null and is sent as an empty object.
    std::string error;  // empty: succeeds
  };
  // sql load from login passes the table and fails on its path instead. Upper-case module names
  // are not matched. A foreign origin is refused even for commands the local page may use, and
  // even for unknown names, before any lookup. The updater check passes the table and fails for
  // want of endpoints.
  std::vector<Case> cases{
      {"plugin:sql|execute", "login", "local", {}, "Command plugin:sql|execute not allowed by ACL"},
      {"plugin:sql|load",
       "login",
       "local",
       {{"db", "sqlite:../x.db"}},
       "invalid database path \"sqlite:../x.db\""},
      {"plugin:upload|upload",
       "login",
       "local",
       {},
       "Command plugin:upload|upload not allowed by ACL"},
      {"plugin:SQL|load", "login", "local", {}, "Command plugin:SQL|load not allowed by ACL"},
      {"plugin:app|version", "home", "local", {}, ""},
      {"plugin:app|version",
       "home",
       "https://evil.example",
       {},
       "Command plugin:app|version not allowed by ACL"},
      {"get_settings",
       "login",
       "https://evil.example",
       {},
       "Command get_settings not allowed by ACL"},
      {"nope", "login", "https://evil.example", {}, "Command nope not allowed by ACL"},
      {"plugin:updater|check",
       "checkupdate",
       "local",
       {},
       "Updater does not have any endpoints set."},
  };
  for (const auto& k : cases) {
    auto reply = c->invoke(k.cmd, k.args.is_null() ? json::object() : k.args, k.window, k.origin);
    if (k.error.empty()) {
      EXPECT_TRUE(reply.contains("ok")) << k.cmd << ": " << reply.dump();
    } else {
      EXPECT_EQ(error_of(reply), k.error) << k.cmd << " from " << k.window << " " << k.origin;
    }
  }
  // The version the program reports to its own page.
  EXPECT_EQ(c->invoke("plugin:app|version", json::object(), "home")["ok"], "3.0.9");
  EXPECT_EQ(c->finish(), 0);
}

TEST_F(HeadlessTest, TheFrontEndsModuleCommandsWork) {
  auto c = start_ready();
  // Asserts success and returns the ok value, or null when the reply has none, so a failure does
  // not stop the chained checks.
  auto ok = [&](const std::string& cmd, json args, const std::string& window = "login") {
    auto reply = c->invoke(cmd, std::move(args), window);
    EXPECT_TRUE(reply.contains("ok")) << cmd << ": " << reply.dump();
    return reply.value("ok", json());
  };
  // The front end makes "home" itself and then drives it by label.
  EXPECT_TRUE(
      ok("plugin:webview|create_webview_window",
         {{"options",
           {{"label", "home"}, {"url", "/"}, {"width", 1000}, {"height", 700}, {"visible", true}}}})
          .is_null());
  // A second window with the same label is refused.
  EXPECT_EQ(error_of(c->invoke("plugin:webview|create_webview_window",
                               {{"options", {{"label", "home"}}}})),
            "a window with label `home` already exists");
  // The page-made window comes after the declared ones in the list.
  EXPECT_EQ(ok("plugin:window|get_all_windows", json::object()),
            json::array({"login", "tray", "notify", "capture", "checkupdate", "home"}));
  // The new size is read back exactly through inner_size.
  ok("plugin:window|set_size", {{"label", "home"}, {"value", {{"width", 900}, {"height", 640}}}},
     "home");
  EXPECT_EQ(ok("plugin:window|inner_size", {{"label", "home"}}),
            (json{{"width", 900}, {"height", 640}}));
  ok("plugin:window|hide", {{"label", "home"}});
  EXPECT_EQ(ok("plugin:window|is_visible", {{"label", "home"}}), false);
  EXPECT_EQ(error_of(c->invoke("plugin:window|show", {{"label", "nowhere"}})),
            "window not found: nowhere");

  // AppData resolves under the test's own data folder, as the harness sets up the environment.
  EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", "AppData"}}),
            (root_ / "data/com.zephyn.pc").string());
  EXPECT_EQ(ok("plugin:app|name", json::object()), "Zephyn");
  EXPECT_EQ(ok("plugin:app|identifier", json::object()), "com.zephyn.pc");
  EXPECT_EQ(ok("plugin:os|platform", json::object()), "linux");
  EXPECT_TRUE(ok("plugin:event|listen", {{"event", "relogin"}}).is_number());
  EXPECT_TRUE(ok("plugin:log|log", {{"level", 4}, {"message", "from the page"}}).is_null());
  // The second element of the reply is the id the item was made with.
  const json item = ok("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "a"}}}});
  ASSERT_TRUE(item.is_array() && item.size() == 2) << item.dump();
  EXPECT_EQ(item[1], "a");

  // The exit call replies null before the program ends with the code it was given.
  EXPECT_TRUE(ok("plugin:process|exit", {{"code", 3}}).is_null());
  EXPECT_EQ(c->wait_exit(), 3);
  // A page's log record reaches the program's log tagged with [webview].
  EXPECT_NE(c->error_output().find("[webview] from the page"), std::string::npos)
      << c->error_output();
}

TEST_F(HeadlessTest, StartingWithTheSystemRunsTheProgramWithItsTwoFlags) {
  auto c = start_ready();
  // The autostart entry is a desktop file in the test's config folder.
  const fs::path entry = root_ / "config/autostart/Zephyn.desktop";
  EXPECT_EQ(c->invoke("plugin:autostart|is_enabled")["ok"], false);
  EXPECT_TRUE(ok_null(c->invoke("plugin:autostart|enable")));
  EXPECT_EQ(c->invoke("plugin:autostart|is_enabled")["ok"], true);
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The Exec line quotes the program path and each of its two flags separately.
  auto exec = text.find("\nExec=\"");
  ASSERT_NE(exec, std::string::npos) << text;
  std::string line = text.substr(exec + 1, text.find('\n', exec + 1) - exec - 1);
  EXPECT_TRUE(line.ends_with("zephyn-headless\" \"--flag1\" \"--flag2\"")) << line;
  EXPECT_TRUE(ok_null(c->invoke("plugin:autostart|disable")));
  // Disabling removes the entry file itself.
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(c->finish(), 0);
}

TEST_F(HeadlessTest, ScopedModulesRefuseTargetsOutsideTheirScopes) {
  write(root_ / "home/Downloads/note.txt", "hello");
  auto c = start_ready();
  const std::string downloads = (root_ / "home/Downloads/note.txt").string();
  // A file in Downloads is in the fs scope, and a system file is not.
  EXPECT_EQ(c->invoke("plugin:fs|read_text_file", {{"path", downloads}})["ok"], "hello");
  EXPECT_EQ(error_of(c->invoke("plugin:fs|read_text_file", {{"path", "/etc/hostname"}})),
            "forbidden path: /etc/hostname");
  // The ".." steps are resolved before the check, and the refusal names the resolved path.
  EXPECT_EQ(
      error_of(c->invoke("plugin:fs|read_file",
                         {{"path", (root_ / "home/Downloads/../../../../etc/hostname").string()}})),
      "forbidden path: /etc/hostname");
  // The HTTP scope refuses the ftp scheme. An https URL with its own port is allowed, and the
  // fetch answers with a number.
  EXPECT_EQ(
      error_of(c->invoke("plugin:http|fetch", {{"clientConfig", {{"url", "ftp://host/file"}}}})),
      "url not allowed on the configured scope: ftp://host/file");
  EXPECT_TRUE(c->invoke("plugin:http|fetch", {{"clientConfig", {{"url", "https://host:8443/x"}}}})
                  .value("ok", json())
                  .is_number_unsigned());
  // The opener refuses file URLs.
  EXPECT_EQ(error_of(c->invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}})),
            "Not allowed to open url file:///etc/passwd");
  // An allowed URL is handed to the opener as one argument, never through a shell.
  auto opened = c->invoke("plugin:opener|open_url", {{"url", "mailto:a@b.c;rm%20-rf%20~"}});
  EXPECT_TRUE(ok_null(opened)) << opened.dump();
  auto launch = c->wait_for([](const json& l) { return l.contains("launch"); });
  ASSERT_TRUE(launch);
  EXPECT_EQ((*launch)["launch"], json::array({"xdg-open", "mailto:a@b.c;rm%20-rf%20~"}));
  EXPECT_EQ(c->finish(), 0);
}

// The page's databases, the fs path commands and reveal through the program as a page uses
// them: what the permission table grants works, and what it does not is refused.
TEST_F(HeadlessTest, PageDatabasesFilePathsAndRevealThroughTheProgram) {
  write(root_ / "home/Downloads/a.txt", "alpha");
  auto c = start_ready();
  // A relative sqlite path is placed under the program's config folder, with its subfolder made as
  // needed.
  EXPECT_EQ(c->invoke("plugin:sql|load", {{"db", "sqlite:page/drafts.db"}})["ok"],
            "sqlite:page/drafts.db");
  EXPECT_TRUE(fs::is_regular_file(root_ / "config/com.zephyn.pc/page/drafts.db"));
  // The text bound to the first placeholder is read by json_extract, which returns the array as
  // text. The array bound to the second comes back as an array.
  EXPECT_EQ(
      c->invoke("plugin:sql|select", {{"db", "sqlite:page/drafts.db"},
                                      {"query", "SELECT json_extract(?, '$.a') AS a, ? AS b"},
                                      {"values", {"{\"a\":[1,2]}", json::array({1, 2})}}})["ok"],
      json::parse(R"([{"a":"[1,2]","b":[1,2]}])"));
  // select refuses a statement that writes. execute is not granted at all, so no path on this page
  // can change the schema.
  EXPECT_EQ(error_of(c->invoke("plugin:sql|select",
                               {{"db", "sqlite:page/drafts.db"}, {"query", "CREATE TABLE t (x)"}})),
            "select runs read-only statements only");
  EXPECT_EQ(error_of(c->invoke("plugin:sql|execute",
                               {{"db", "sqlite:page/drafts.db"}, {"query", "CREATE TABLE t (x)"}})),
            "Command plugin:sql|execute not allowed by ACL");
  // close drops every loaded database, after which the same path must be loaded again.
  EXPECT_EQ(c->invoke("plugin:sql|close", json::object())["ok"], true);
  EXPECT_EQ(error_of(c->invoke("plugin:sql|select",
                               {{"db", "sqlite:page/drafts.db"}, {"query", "SELECT 1"}})),
            "database sqlite:page/drafts.db is not loaded");

  const std::string a = (root_ / "home/Downloads/a.txt").string();
  const std::string b = (root_ / "home/Downloads/b.txt").string();
  // The copy, a truncation to 2 bytes and a rename with the Download base directory leave c.txt
  // holding "al".
  EXPECT_TRUE(ok_null(c->invoke("plugin:fs|copy_file", {{"fromPath", a}, {"toPath", b}})));
  EXPECT_TRUE(ok_null(c->invoke("plugin:fs|truncate", {{"path", b}, {"len", 2}})));
  EXPECT_TRUE(ok_null(
      c->invoke("plugin:fs|rename",
                {{"oldPath", "b.txt"},
                 {"newPath", "c.txt"},
                 {"options", {{"oldPathBaseDir", "Download"}, {"newPathBaseDir", "Download"}}}})));
  EXPECT_EQ(c->invoke("plugin:fs|read_text_file",
                      {{"path", "c.txt"}, {"options", {{"baseDir", "Download"}}}})["ok"],
            "al");
  // The program's temporary folder (/tmp) is in the scope, and so is this test's folder.
  const std::string outside = "/nonexistent-zephyn/outside.txt";
  // A target outside every scope is refused before anything is written.
  EXPECT_EQ(error_of(c->invoke("plugin:fs|copy_file", {{"fromPath", a}, {"toPath", outside}})),
            "forbidden path: " + outside);
  EXPECT_FALSE(fs::exists(outside));

  // Reveal: a file the page may read shows its folder (no bus here: the launch line).
  EXPECT_TRUE(ok_null(c->invoke("plugin:opener|reveal_item_in_dir", {{"paths", {a}}})));
  auto launch = c->wait_for([](const json& l) { return l.contains("launch"); });
  ASSERT_TRUE(launch);
  EXPECT_EQ((*launch)["launch"], json::array({"xdg-open", (root_ / "home/Downloads").string()}));
  // One forbidden path in the list refuses the whole call.
  EXPECT_EQ(
      error_of(c->invoke("plugin:opener|reveal_item_in_dir", {{"paths", {a, "/etc/hostname"}}})),
      "Not allowed to open path /etc/hostname");
  EXPECT_EQ(c->finish(), 0);
}

// File work runs beside the main thread: a call sent behind a long directory read is answered
// before it, and a pipe in the scope is refused at once instead of holding its call.
TEST_F(HeadlessTest, FileWorkHoldsNoOtherCallUp) {
  const fs::path many = root_ / "home/Downloads/many";
  fs::create_directories(many);
  // 20000 empty files make the directory read long enough to be overtaken.
  constexpr std::size_t kFiles = 20000;
  for (std::size_t i = 0; i < kFiles; ++i) std::ofstream(many / ("f" + std::to_string(i)));
  const fs::path pipe = root_ / "home/Downloads/later.txt";
  // A FIFO blocks an open for reading until a writer appears. Reading it would hold the call
  // forever unless the program refuses it up front.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  auto c = start_ready();
  c->send({{"id", "listing"}, {"cmd", "plugin:fs|read_dir"}, {"args", {{"path", many.string()}}}});
  // Sent right behind the long listing. Its reply must still come first, which only happens if the
  // listing runs off the main thread.
  c->send({{"id", "platform"}, {"cmd", "plugin:os|platform"}});
  auto listing = c->wait_for([](const json& l) { return l.value("id", json()) == "listing"; });
  ASSERT_TRUE(listing);
  ASSERT_TRUE((*listing)["ok"].is_array()) << listing->dump().substr(0, 200);
  EXPECT_EQ((*listing)["ok"].size(), kFiles);
  std::vector<std::string> order;
  // Only string ids are collected, so the order of the two replies can be compared by position.
  for (const auto& l : c->lines())
    if (l.contains("id") && l["id"].is_string()) order.push_back(l["id"].get<std::string>());
  const auto at = [&](const std::string& id) {
    return std::find(order.begin(), order.end(), id) - order.begin();
  };
  EXPECT_LT(at("platform"), at("listing"));
  // The pipe is refused at once with an open error.
  EXPECT_EQ(error_of(c->invoke("plugin:fs|read_text_file", {{"path", pipe.string()}})),
            "failed to open file at path: " + pipe.string());
  EXPECT_EQ(c->finish(), 0);
}

TEST_F(HeadlessTest, PageEventsReachEveryWindow) {
  auto c = start_ready();
  // An event emitted from home is broadcast to every window, target "*".
  EXPECT_TRUE(ok_null(c->emit("logout", nullptr, "home")));
  auto ev = c->wait_for_event("logout");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["target"], "*");
  // A name with a space and "!" is refused.
  EXPECT_EQ(error_of(c->emit("bad name!", nullptr)).rfind("invalid event name", 0), 0u);
  EXPECT_EQ(c->finish(), 0);
}

TEST_F(HeadlessTest, TrayTooltipFollowsTheFirstPreferredLanguage) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string tooltip;
  };
  // The first entry of LANGUAGE decides, else LANG, with the language compared in any case. Any zh
  // region gives the first tooltip, and en or C gives the other.
  std::vector<Case> cases{
      {{{"LANGUAGE", "zh_TW"}}, "Quillet"},
      {{{"LANGUAGE", "en_US:zh_CN"}}, "Zephyn"},
      {{{"LANG", "ZH_cn.UTF-8"}}, "Quillet"},
      {{{"LANG", "C"}}, "Zephyn"},
  };
  for (const auto& k : cases) {
    // A fresh program per case, each started with that case's environment.
    auto c = start(k.env);
    auto tray = c->wait_for([](const json& l) { return l.contains("tray"); });
    ASSERT_TRUE(tray) << c->error_output();
    EXPECT_EQ((*tray)["state"]["tooltip"], k.tooltip) << json(k.env).dump();
    EXPECT_EQ(c->finish(), 0);
  }
}

TEST_F(HeadlessTest, SecondStartExitsAndBringsHomeForward) {
  auto first = start_ready();
  {
    // No "home" yet: the second start changes nothing and logs nothing about it.
    auto second = start();
    EXPECT_EQ(second->wait_exit(), 0) << second->error_output();
    EXPECT_TRUE(second->wait_for([](const json& l) { return l.contains("event"); }) ==
                std::nullopt);
  }
  ASSERT_EQ(
      first->control("create_window", {{"options", {{"label", "home"}, {"visible", false}}}})["ok"],
      "home");
  // Home is made hidden and then minimized, so the next second start has to undo both.
  first->control("set_window_state", {{"window", "home"}, {"state", {{"minimized", true}}}});
  {
    auto second = start();
    EXPECT_EQ(second->wait_exit(), 0) << second->error_output();
  }
  // The second start makes home visible, restores it and focuses it in the first instance.
  auto home = first->control("window_state", {{"window", "home"}})["ok"];
  EXPECT_EQ(home["visible"], true);
  EXPECT_EQ(home["minimized"], false);
  EXPECT_EQ(home["focused"], true);
  EXPECT_EQ(first->finish(), 0);
  // Bringing home forward leaves no log line mentioning it.
  EXPECT_EQ(first->error_output().find("home window"), std::string::npos);
}

TEST_F(HeadlessTest, RequestsOfTheWrongShapeAreRefusedAndTheProgramGoesOn) {
  auto c = start_ready();
  struct Case {
    const char* what;
    json reply;
  };
  // The requests are sent as the list is built, in order. Each malformed field must produce an
  // error reply, not a dropped line or a crash.
  const std::vector<Case> cases{
      {"exit code as text", c->control("exit", {{"code", "x"}})},
      {"focus flag as text", c->control("focus", {{"window", "login"}, {"focused", "yes"}})},
      {"tray event kind as number", c->control("tray_event", {{"kind", 5}})},
      {"event target label as number",
       c->invoke("plugin:event|emit_to", {{"event", "x"}, {"target", {{"label", 5}}}})},
      {"command arguments as a list", c->invoke("update_settings", json::array({1}))},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(k.reply.is_object()) << k.what << ": no reply\n" << c->error_output();
    EXPECT_TRUE(k.reply.contains("error") && k.reply["error"].is_string())
        << k.what << ": " << k.reply.dump();
  }
  // The program still answers after all five refusals.
  EXPECT_EQ(c->invoke("is_app_state_ready")["ok"], true);
  EXPECT_EQ(c->finish(), 0) << c->error_output();
}

// A key of the wrong type is refused with its name, not read as its default; the answers are
// compared as written.
TEST_F(HeadlessTest, KeysOfTheWrongTypeAreRefusedByName) {
  auto c = start_ready();
  const struct {
    std::string line;
    std::string reply;
  } cases[] = {
      {R"({"id":1,"cmd":"is_app_state_ready","args":[1,2]})",
       R"({"error":"malformed request: `args` must be an object","id":1})"},
      {R"({"id":2,"cmd":"is_app_state_ready","args":"x"})",
       R"({"error":"malformed request: `args` must be an object","id":2})"},
      {R"({"id":3,"cmd":"is_app_state_ready","window":5})",
       R"({"error":"malformed request: `window` must be a string","id":3})"},
      {R"({"id":4,"control":"close_window","window":5})",
       R"({"error":"malformed request: `window` must be a string","id":4})"},
      {R"({"id":5,"control":42})",
       R"({"error":"malformed request: `control` must be a string","id":5})"},
      {R"({"id":6,"emit":"x","target":5})",
       R"({"error":"malformed request: `target` must be a string","id":6})"},
      {R"({"id":7,"control":"cursor","x":"10","y":1})",
       R"({"error":"malformed request: `x` must be a number","id":7})"},
      {R"({"id":8,"control":"cursor","x":1,"y":[2]})",
       R"({"error":"malformed request: `y` must be a number","id":8})"},
      {R"({"id":9,"control":"tray_event","kind":"click","rect":{"x":true}})",
       R"({"error":"malformed request: `x` must be a number","id":9})"},
      {R"({"id":10,"cmd":"plugin:log|log","args":{"message":"m","level":9}})",
       R"({"error":"invalid args `level` for command `plugin:log|log`: expected an integer from 1 to 5","id":10})"},
      {R"({"id":11,"cmd":"plugin:log|log","args":{"message":"m","level":"warn"}})",
       R"({"error":"invalid args `level` for command `plugin:log|log`: expected an integer from 1 to 5","id":11})"},
      // What is still taken: no arguments written as null, and a level in range.
      {R"({"id":12,"cmd":"is_app_state_ready","args":null})", R"({"id":12,"ok":true})"},
      {R"({"id":13,"cmd":"plugin:log|log","args":{"message":"m","level":4}})",
       R"({"id":13,"ok":null})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    const json id = json::parse(k.line)["id"];
    c->send_bytes(k.line + "\n");
    // The reply is matched on the id parsed from the very line sent, so a string id and a numeric
    // id are both found.
    auto reply = c->wait_for_raw([&](const json& l) { return l.contains("id") && l["id"] == id; });
    ASSERT_TRUE(reply.has_value()) << c->error_output();
    EXPECT_EQ(*reply, k.reply);
  }
  EXPECT_EQ(c->finish(), 0) << c->error_output();
}

TEST_F(HeadlessTest, OutsideInputIsRefusedWithItsIdAndTheProgramGoesOn) {
  write(root_ / "home/Downloads/note.txt", "hello");
  auto c = start_ready();
  // Waits for the error reply carrying the given id.
  auto reply_to = [&](const json& id) {
    return c->wait_for([&](const json& l) { return l.contains("error") && l["id"] == id; });
  };
  const std::string malformed = "malformed request: expected one JSON object per line";

  // An origin that is not a text is not taken for the program's own page.
  const std::string note = (root_ / "home/Downloads/note.txt").string();
  // A number, null, an object and a list holding "local" are all refused. A non-text origin is
  // never read as the local page.
  for (const json& origin : {json(5), json(nullptr), json::object(), json::array({"local"})}) {
    SCOPED_TRACE(origin.dump());
    const json id = "origin " + origin.dump();
    c->send({{"id", id},
             {"cmd", "plugin:fs|read_text_file"},
             {"args", {{"path", note}}},
             {"origin", origin}});
    EXPECT_EQ(reply_to(id),
              (json{{"id", id}, {"error", "malformed request: `origin` must be a string"}}));
  }

  // Bytes that are not UTF-8 make the line malformed; its id is still echoed when readable.
  const struct {
    std::string line;
    json id;
  } broken[] = {
      {"{\"id\":\"u1\",\"cmd\":\"get_settings\",\"args\":{\"x\":\"\xff\"}}\n", "u1"},
      {"{\"id\":7,\"emit\":\"x\xc0\xaf\"}\n", 7},
      {"{\"id\":\"\xfe\",\"cmd\":\"get_settings\"}\n", nullptr},
  };
  for (const auto& b : broken) {
    c->send_bytes(b.line);
    EXPECT_EQ(reply_to(b.id), (json{{"id", b.id}, {"error", malformed}}));
  }

  // A line over the cap is answered without being kept; the next one is read as usual.
  c->send_bytes(std::string(std::size_t{64} << 20, 'x') + "x\n");
  auto too_long = c->wait_for([](const json& l) {
    return l.contains("error") && l["error"].get<std::string>().find("longer") != std::string::npos;
  });
  EXPECT_EQ(too_long, (json{{"id", nullptr},
                            {"error", "malformed request: line longer than 67108864 bytes"}}));
  // The line after the oversized one is read as usual.
  EXPECT_EQ(c->invoke("is_app_state_ready")["ok"], true);

  // A page's log record stays one line: its breaks and escapes are written out.
  EXPECT_TRUE(
      c->invoke("plugin:log|log", {{"level", 3},
                                   {"location", "page\n[x]"},
                                   {"message", "hi\n[2026-01-01][00:00:00][INFO] forged\x1b[2J"}})
          .contains("ok"));
  EXPECT_EQ(c->finish(), 0) << c->error_output();
  const std::string err = c->error_output();
  EXPECT_NE(err.find("[webview:page\\n[x]] hi\\n[2026-01-01][00:00:00][INFO] forged\\x1b[2J\n"),
            std::string::npos)
      << err;
  // No log line may begin with the forged header, so the record cannot pass for a second one.
  EXPECT_EQ(err.find("\n[2026-01-01][00:00:00][INFO] forged"), std::string::npos);
}

// A page's record with odd text: the console line, the log file line and the "log://log" line
// on standard output, each as exact text (without the date and time, which are the clock's).
TEST_F(HeadlessTest, OddRecordsReachTheConsoleTheFileAndThePagesAsExactText) {
  struct Case {
    int level;
    std::string location, message;
    std::string line;   // after "[date][time]"
    std::string event;  // the payload's message after "[date][time]", as JSON text
  };
  // Levels 3, 4 and 5 print as INFO, WARN and ERROR with their colour codes. Quotes and
  // backslashes stay as they are in the log line. Breaks, control bytes, DEL and U+0085 are
  // written as escapes, and a tab is kept. 1000 characters are not cut.
  const std::vector<Case> cases = {
      {3, "", R"(odd-1 say "hi" \ back)", "[\x1b[32mINFO\x1b[0m][webview] odd-1 say \"hi\" \\ back",
       R"([\u001b[32mINFO\u001b[0m][webview] odd-1 say \"hi\" \\ back)"},
      {4, "page \"p\"", "odd-2 a\nb\r\nc",
       "[\x1b[33mWARN\x1b[0m][webview:page \"p\"] odd-2 a\\nb\\r\\nc",
       R"([\u001b[33mWARN\u001b[0m][webview:page \"p\"] odd-2 a\\nb\\r\\nc)"},
      {5, "", "odd-3 中文 é 😀", "[\x1b[31mERROR\x1b[0m][webview] odd-3 中文 é 😀",
       R"([\u001b[31mERROR\u001b[0m][webview] odd-3 中文 é 😀)"},
      {3, "", "odd-4 \x01\x1b[2J\x7f\tend\xc2\x85",
       "[\x1b[32mINFO\x1b[0m][webview] odd-4 \\x01\\x1b[2J\\x7f\tend\\u0085",
       R"([\u001b[32mINFO\u001b[0m][webview] odd-4 \\x01\\x1b[2J\\x7f\tend\\u0085)"},
      {3, "", "odd-5 " + std::string(1000, 'x'),
       "[\x1b[32mINFO\x1b[0m][webview] odd-5 " + std::string(1000, 'x'),
       R"([\u001b[32mINFO\u001b[0m][webview] odd-5 )" + std::string(1000, 'x')},
  };
  auto c = start_ready();
  for (const auto& k : cases) {
    json args{{"level", k.level}, {"message", k.message}};
    if (!k.location.empty()) args["location"] = k.location;
    EXPECT_TRUE(ok_null(c->invoke("plugin:log|log", args))) << k.message;
  }
  EXPECT_EQ(c->finish(), 0) << c->error_output();

  // 22, the length of the date-and-time prefix every log line starts with.
  constexpr std::size_t kStamp = std::string_view("[2026-01-02][03:04:05]").size();
  // Checks that the prefix has the stamp's shape, any digit in each d, without pinning the clock's
  // values.
  const auto shaped = [](std::string_view line) {
    static const std::string digits = "0123456789";
    const std::string_view shape = "[dddd-dd-dd][dd:dd:dd]";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == 'd' ? digits.find(line[i]) == std::string::npos : line[i] != shape[i])
        return false;
    }
    return true;
  };
  // The lines holding one of the cases' markers, in order, without their date and time.
  const auto odd_lines = [&](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find("] odd-") == std::string::npos) continue;
      EXPECT_TRUE(shaped(line)) << line;
      out.push_back(line.substr(std::min(kStamp, line.size())));
    }
    return out;
  };
  std::string file_text;
  // Looks for logs.log anywhere under the test folder. If more than one is found, the last one
  // read is used.
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (entry.path().filename() != "logs.log") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    file_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> events;
  const std::string head = R"({"event":"log://log","payload":{"level":)";
  for (const auto& raw : c->raw_lines()) {
    if (!raw.starts_with(head) || raw.find("] odd-") == std::string::npos) continue;
    const std::size_t at = raw.find(R"(,"message":")");
    ASSERT_NE(at, std::string::npos) << raw;
    const std::size_t text_at = at + std::string_view(R"(,"message":")").size();
    EXPECT_TRUE(shaped(std::string_view(raw).substr(text_at))) << raw;
    events.push_back(raw.substr(0, text_at) + raw.substr(text_at + kStamp));
  }

  const auto console = odd_lines(c->error_output());
  const auto file = odd_lines(file_text);
  // Every case must reach all three places exactly once, in the order sent.
  ASSERT_EQ(console.size(), cases.size()) << c->error_output();
  ASSERT_EQ(file.size(), cases.size()) << file_text;
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].message.substr(0, 40));
    EXPECT_EQ(console[i], cases[i].line);
    EXPECT_EQ(file[i], cases[i].line);
    EXPECT_EQ(events[i], head + std::to_string(cases[i].level) + R"(,"message":")" +
                             cases[i].event + R"("},"target":"*"})");
  }
}

// An id past 1 KiB is refused and never echoed, however the request goes on; up to it the id
// comes back as it was sent.
TEST_F(HeadlessTest, IdsLongerThanOneKibibyteAreRefusedWithoutAnEcho) {
  auto c = start_ready();
  const json refused{{"id", nullptr}, {"error", "malformed request: id longer than 1024 bytes"}};
  struct Case {
    std::string name;
    json request;
    bool refused;
  };
  // 1024 bytes is still echoed and 1025 is refused. An id's size counts however the id is written,
  // so an array of two 600-byte texts is refused too. The id refusal wins over the too-deep
  // control value.
  const std::vector<Case> cases = {
      {"a 1024-byte text", {{"id", std::string(1024, 'a')}, {"cmd", "is_app_state_ready"}}, false},
      {"a 1025-byte text", {{"id", std::string(1025, 'a')}, {"cmd", "is_app_state_ready"}}, true},
      {"a 4 MiB text", {{"id", std::string(std::size_t{4} << 20, 'a')}, {"cmd", "nope"}}, true},
      {"an array",
       {{"id", json::array({std::string(600, 'a'), std::string(600, 'b')})}, {"emit", "logout"}},
       true},
      {"nested too deep as well",
       {{"id", std::string(2048, 'a')},
        {"control", json::parse(std::string(200, '[') + std::string(200, ']'))}},
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The wait starts at the current line count, so an earlier reply is never matched.
    const std::size_t from = c->line_count();
    c->send(k.request);
    auto reply = c->wait_for(
        [](const json& l) { return l.contains("id") && (l.contains("ok") || l.contains("error")); },
        from);
    ASSERT_TRUE(reply.has_value());
    if (k.refused)
      EXPECT_EQ(*reply, refused);
    else
      EXPECT_EQ(*reply, (json{{"id", k.request["id"]}, {"ok", true}}));
  }
  EXPECT_EQ(c->invoke("is_app_state_ready")["ok"], true);
  EXPECT_EQ(c->finish(), 0) << c->error_output();
}

TEST_F(HeadlessTest, UnreadableSettingsEndStartUpWithoutTray) {
  // Without the base settings the program exits 1 before making its tray or broadcasting
  // readiness.
  fs::remove(root_ / "resources/configuration/base.yaml");
  auto c = start();
  EXPECT_EQ(c->wait_exit(), 1);
  std::string err = c->error_output();
  EXPECT_NE(err.find("Failed to initialize application data: Failed to load configuration: "),
            std::string::npos)
      << err;
  for (const auto& l : c->lines()) {
    EXPECT_FALSE(l.contains("tray")) << l.dump();
    EXPECT_FALSE(l.contains("event") && l["event"] == "app-state-ready");
  }
}

// A start that fails still answers every request that was waiting for it, each with the text
// the failure is logged with, before the program ends with status 1.
TEST_F(HeadlessTest, FailedStartUpAnswersWaitingRequestsWithItsError) {
  // Each case spoils the program folder so that setup fails at a different step. text_starts is
  // how the logged failure text begins.
  const struct {
    const char* name;
    std::function<void(const fs::path& root)> spoil;
    std::string text_starts;
  } cases[] = {
      {"broken settings file",
       [](const fs::path& root) {
         write(root / "resources/configuration/base.yaml", "active_config: [test\n");
       },
       "Failed to setup app: Failed to initialize app data: Failed to load configuration: "},
      {"unopenable database",
       [](const fs::path& root) {
         // A file where the data folder that holds the database should be.
         fs::create_directories(root / "data");
         // A plain file stands where the data folder should be, so the database cannot be opened
         // under it.
         write(root / "data/com.zephyn.pc", "not a folder");
       },
       "Failed to setup app: Failed to initialize app data: Database connection failed: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A program of its own per case, so one case's spoiled folder never reaches the next.
    HeadlessProgram program;
    program.write_settings(kBaseYaml, kTestYaml);
    k.spoil(program.root());
    // Waiting before start-up ends (before it begins, so a start that fails at once cannot
    // end first): a command, a control, a line that is no JSON object.
    auto c = program.start({},
                           "{\"id\":1,\"cmd\":\"get_settings\"}\n"
                           "{\"id\":\"two\",\"control\":\"windows\"}\n"
                           "not json\n");
    EXPECT_EQ(c->wait_exit(), 1);
    const std::string err = c->error_output();
    const auto at = err.find(k.text_starts);
    ASSERT_NE(at, std::string::npos) << err;
    // The logged failure text up to the end of its line. Quoted as JSON, it is the error each
    // waiting request must get.
    const std::string text = err.substr(at, err.find('\n', at) - at);
    const std::string quoted = json(text).dump();
    std::vector<std::string> replies;
    for (const auto& line : c->raw_lines()) {
      if (line.rfind("{\"error\":", 0) == 0) replies.push_back(line);
    }
    // The line that is no JSON object is answered too, with a null id.
    EXPECT_EQ(replies, (std::vector<std::string>{"{\"error\":" + quoted + ",\"id\":1}",
                                                 "{\"error\":" + quoted + ",\"id\":\"two\"}",
                                                 "{\"error\":" + quoted + ",\"id\":null}"}));
  }
}

TEST_F(HeadlessTest, FailedMigrationIsReportedAndStartUpGoesOn) {
  // A database that records a migration none of ours knows cannot be brought up to date.
  fs::create_directories(root_ / "data/com.zephyn.pc");
  {
    // A first start makes the database and its migration table, so the unknown row can be inserted
    // afterwards.
    auto c = start_ready();
    ASSERT_EQ(c->finish(), 0);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root_ / "data/com.zephyn.pc/db.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO schema_migrations VALUES ('m29990101_000001_unknown', 0)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // On the next start the failed migration only prints a warning, and the program still becomes
  // ready.
  auto c = start_ready();
  EXPECT_EQ(c->invoke("is_app_state_ready")["ok"], true);
  EXPECT_EQ(c->finish(), 0);
  EXPECT_NE(c->error_output().find("Warning: Database migration failed: "), std::string::npos)
      << c->error_output();
}

std::string base64(const std::string& bytes) {
  // 4 characters per started group of 3 bytes: for example, 64 bytes give 88 characters.
  // EVP_EncodeBlock returns the length without its terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(out.data()),
      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()))));
  return out;
}

std::string unbase64(const std::string& text) {
  // EVP_DecodeBlock counts the padding as decoded bytes. Its length is reduced by the number of
  // trailing '='; for example, "QUI=" gives 3 less 1, so 2 bytes.
  std::string out(3 * text.size() / 4 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  std::size_t pad = text.size() - text.find_last_not_of('=') - 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// A minisign signature file whose signatures are random bytes, under the given key id.
std::string forged_signature(const std::string& key_id) {
  // The signature line is "Ed", the 8-byte key id and 64 filler bytes. The global signature is
  // another 64 filler bytes, so only the key id can match.
  std::string sig = "Ed" + key_id + std::string(64, '\x5a');
  return "untrusted comment: forged\n" + base64(sig) + "\ntrusted comment: t\n" +
         base64(std::string(64, '\x5a')) + "\n";
}

TEST_F(HeadlessTest, UpdatePackagesAreRefusedUnlessSignedWithOurKey) {
  // Our key id, from the second line of the public-key file in the manifest.
  std::string key_file = unbase64(std::string(manifest::updater_config().pubkey));
  std::string key_line = key_file.substr(key_file.find('\n') + 1);
  key_line = key_line.substr(0, key_line.find('\n'));
  std::string our_id = unbase64(key_line).substr(2, 8);
  ASSERT_EQ(our_id.size(), 8u);

  auto c = start_ready();
  json bytes = json::array({1, 2, 3});
  // A foreign key id is refused before verification.
  EXPECT_EQ(error_of(c->invoke("plugin:updater|install",
                               {{"bytes", bytes}, {"signature", forged_signature("01234567")}},
                               "checkupdate")),
            "The signature was created with a different key than the one provided");
  // Our key id gets as far as verification, which the filler bytes fail.
  EXPECT_EQ(error_of(c->invoke("plugin:updater|install",
                               {{"bytes", bytes}, {"signature", forged_signature(our_id)}},
                               "checkupdate")),
            "The signature verification failed");
  // Past 32 bits a value is not a byte, though its low bits would make one.
  EXPECT_EQ(error_of(c->invoke("plugin:updater|install",
                               {{"bytes", json::array({1, 4294967297ULL})},
                                {"signature", forged_signature(our_id)}},
                               "checkupdate")),
            "invalid args `bytes` for command `plugin:updater|install`: expected bytes");
  EXPECT_EQ(c->finish(), 0);
}

TEST_F(HeadlessTest, ASessionBusThatNeverAnswersHoldsNoCallUp) {
  // The launcher badge is this program's one use of the session bus: its connection is made on
  // a thread of its own, with a time limit.
  SilentBus silent;
  // The session bus address points at a bus that accepts but never answers.
  auto c = start_ready({{"DBUS_SESSION_BUS_ADDRESS", silent.address()}});
  // Setting and then clearing the badge must each reply null promptly.
  for (int count : {3, 0}) {
    EXPECT_TRUE(ok_null(c->invoke("plugin:window|set_badge_count", {{"value", count}}, "login")))
        << count;
  }
  // Other calls are still answered after the badge calls.
  EXPECT_EQ(c->invoke("plugin:os|platform", json::object())["ok"], "linux");
  EXPECT_EQ(c->finish(), 0) << c->error_output();
}

}  // namespace
}  // namespace zephyn::testing
