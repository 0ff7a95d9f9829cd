// Every module refuses its arguments by one rule: an absent key is "command <command> missing
// required key <key>", a key that is there with a value of the wrong kind is "invalid args
// `<key>` for command `<command>`: <cause>". Checked over the modules the program registers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "manifest/permissions.h"
#include "media_ipc/media_helper_client.h"
#include "plugins/module_app.h"
#include "plugins/platform_modules.h"
#include "shell/app.h"
#include "shell/window.h"

namespace zephyn {
namespace {

using nlohmann::json;

// Builds a ModuleApp holding every platform module but the updater, plus the core module
// overrides, all given the one media helper. The constructor then opens a hidden "login" window.
class ArgumentTexts : public ::testing::Test {
 protected:
  ArgumentTexts()
      : h_(std::make_unique<testing::ModuleApp>(
            [this](shell::AppBuilder& b) {
              // The updater needs the program's signing key to start; it takes no part here.
              for (auto& m : make_platform_modules(manifest::permission_table(), {}, {}, media_))
                if (m->name() != "updater") b.module(std::move(m));
              // The core overrides get the same helper as the platform modules, so every module
              // here shares media_.
              for (auto& m : make_core_module_overrides(media_)) b.core_module(std::move(m));
            },
            true, "zephyn-arg-texts")) {
    // The window's creation is checked with EXPECT, which records a failure but still lets the
    // constructor finish and the cases run.
    shell::WindowConfig login;
    login.label = "login";
    login.url = "/login";
    login.visible = false;
    EXPECT_TRUE(h_->app().create_window(login).ok());
  }

  // Members are built in declaration order, so media_ exists before the builder lambda hands it to
  // the modules. They are destroyed in reverse, so media_ outlives every module in h_.
  media_ipc::MediaHelper media_;
  std::unique_ptr<testing::ModuleApp> h_;  // after the helper: goes before it
};

// One command, its arguments as JSON text, and the exact reply string expected.
struct Case {
  const char* command;
  const char* args;
  std::string reply;
};

// Builds the whole serialized reply, so the comparison is byte for byte: missing("plugin:fs|read",
// "rid") gives {"error":"command plugin:fs|read missing required key rid"}.
std::string missing(const std::string& command, const std::string& key) {
  return json{{"error", "command " + command + " missing required key " + key}}.dump();
}
// For example, invalid("plugin:sql|load", "db", "expected a string") gives {"error":"invalid args
// `db` for command `plugin:sql|load`: expected a string"}.
std::string invalid(const std::string& command, const std::string& key, const std::string& cause) {
  return json{{"error", "invalid args `" + key + "` for command `" + command + "`: " + cause}}
      .dump();
}

TEST_F(ArgumentTexts, AnAbsentKeyIsMissingAndAWrongKindIsInvalid) {
  // These two causes are the ones most modules give. The clipboard, image and dialog cases instead
  // carry the JSON reader's wording, such as "invalid type: integer `5`, expected a string".
  const std::string str = "expected a string";
  const std::string rid = "expected a resource id";
  // A key counts as present whatever its value, so null for event and -1 for rid are wrong kinds,
  // not absent keys. When a command needs several keys, the cases give the others, so that only
  // the key under test fails: fs|read with len but no rid is missing, and with rid "x" it is
  // invalid. Only the missing case is checked for menu|remove.
  const Case cases[] = {
      // files
      {"plugin:fs|read_text_file", "{}", missing("plugin:fs|read_text_file", "path")},
      {"plugin:fs|read_text_file", R"({"path":123})",
       invalid("plugin:fs|read_text_file", "path", str)},
      {"plugin:fs|read", R"({"len":4})", missing("plugin:fs|read", "rid")},
      {"plugin:fs|read", R"({"rid":"x","len":4})", invalid("plugin:fs|read", "rid", rid)},
      // databases
      {"plugin:sql|load", "{}", missing("plugin:sql|load", "db")},
      {"plugin:sql|load", R"({"db":5})", invalid("plugin:sql|load", "db", str)},
      {"plugin:sql|select", R"({"db":"sqlite:a.db"})", missing("plugin:sql|select", "query")},
      {"plugin:sql|select", R"({"db":"sqlite:a.db","query":[]})",
       invalid("plugin:sql|select", "query", str)},
      // network
      {"plugin:http|fetch", "{}", missing("plugin:http|fetch", "clientConfig")},
      {"plugin:http|fetch", R"({"clientConfig":"x"})",
       invalid("plugin:http|fetch", "clientConfig", "expected an object")},
      {"plugin:http|fetch_send", "{}", missing("plugin:http|fetch_send", "rid")},
      {"plugin:http|fetch_send", R"({"rid":-1})", invalid("plugin:http|fetch_send", "rid", rid)},
      // the opener, the shell and the log
      {"plugin:opener|open_url", "{}", missing("plugin:opener|open_url", "url")},
      {"plugin:opener|open_url", R"({"url":true})", invalid("plugin:opener|open_url", "url", str)},
      {"plugin:log|log", R"({"level":3})", missing("plugin:log|log", "message")},
      {"plugin:log|log", R"({"level":3,"message":7})", invalid("plugin:log|log", "message", str)},
      // the clipboard, pictures and dialogs: the JSON reader's text is the cause
      {"plugin:clipboard-manager|write_text", "{}",
       missing("plugin:clipboard-manager|write_text", "text")},
      {"plugin:clipboard-manager|write_text", R"({"text":5})",
       invalid("plugin:clipboard-manager|write_text", "text",
               "invalid type: integer `5`, expected a string")},
      {"plugin:image|from_path", "{}", missing("plugin:image|from_path", "path")},
      {"plugin:image|from_path", R"({"path":5})",
       invalid("plugin:image|from_path", "path", "invalid type: integer `5`, expected a string")},
      {"plugin:dialog|message", "{}", missing("plugin:dialog|message", "message")},
      {"plugin:dialog|message", R"({"message":[]})",
       invalid("plugin:dialog|message", "message", "invalid type: sequence, expected a string")},
      // menus
      {"plugin:menu|remove", "{}", missing("plugin:menu|remove", "rid")},
      // windows, webviews, events, paths and resources
      {"plugin:window|set_title", "{}", missing("plugin:window|set_title", "value")},
      {"plugin:window|set_title", R"({"value":1})",
       invalid("plugin:window|set_title", "value", str)},
      {"plugin:window|set_fullscreen", R"({"value":"yes"})",
       invalid("plugin:window|set_fullscreen", "value", "expected a boolean")},
      {"plugin:webview|create_webview", "{}",
       missing("plugin:webview|create_webview", "windowLabel")},
      {"plugin:webview|create_webview", R"({"windowLabel":1,"options":{}})",
       invalid("plugin:webview|create_webview", "windowLabel", str)},
      {"plugin:event|emit", "{}", missing("plugin:event|emit", "event")},
      {"plugin:event|emit", R"({"event":null})", invalid("plugin:event|emit", "event", str)},
      {"plugin:path|join", "{}", missing("plugin:path|join", "paths")},
      {"plugin:path|join", R"({"paths":["a",1]})",
       invalid("plugin:path|join", "paths", "expected an array of strings")},
      {"plugin:resources|close", "{}", missing("plugin:resources|close", "rid")},
      {"plugin:resources|close", R"({"rid":"x"})", invalid("plugin:resources|close", "rid", rid)},
  };
  // Each case is parsed and called on the same app. Being EXPECT, one wrong reply does not stop
  // the rest, and the message names the command and its arguments.
  for (const auto& c : cases) {
    EXPECT_EQ(h_->call_text(c.command, json::parse(c.args)), c.reply) << c.command << " " << c.args;
  }
}

}  // namespace
}  // namespace zephyn
