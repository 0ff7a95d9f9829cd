// The dialog module on the headless back end's dialogs: refusals, answers of file and message
// dialogs, one dialog per window, a window closed under its dialog, and what a chosen path
// lets the fs module read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "manifest/permissions.h"
#include "plugins/dialog_module.h"
#include "plugins/fs_module.h"
#include "shell/headless/headless_dialogs.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"

namespace zephyn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Test harness: a headless app carrying the dialog and fs modules, with every invocation checked
// against the manifest permission table. The dialogs it opens are read and answered through the
// headless back end's driver controls.
class DialogApp {
 public:
  // HOME and TMPDIR point into the temporary folder, so the home folders of the permission table
  // (Downloads among them) resolve to paths the tests create and remove.
  DialogApp()
      : app_({{"HOME", (dir_ / "home").string()}, {"TMPDIR", (dir_ / "tmp").string()}},
             [](shell::AppContext& ctx, shell::AppBuilder& builder) {
               // Each invocation goes through the same permission table the fs module is built
               // with, so the refusals a test sees come from that one table.
               ctx.permission_check = [](std::string_view key, std::string_view window,
                                         std::string_view webview, bool local) {
                 return manifest::check_plugin_invocation(manifest::permission_table(), key, window,
                                                          webview, local);
               };
               // Both modules share one app, so a path returned by a dialog changes what the fs
               // module lets a page reach, as the scope tests below check.
               builder.module(std::make_unique<DialogModule>());
               builder.module(std::make_unique<FsModule>(manifest::permission_table()));
             }) {}

  const fs::path& root() const { return dir_.path(); }

  // Sends the command from the default window and blocks for its reply, returned as JSON text such
  // as {"ok":...} or {"error":...}.
  std::string call(const std::string& command, json args = json::object()) {
    return app_.call_text(command, std::move(args));
  }
  // A dialog command whose answer comes once the dialog is answered.
  std::future<std::string> ask(const std::string& command, json args,
                               const std::string& window = "login") {
    // The future stays unready while the dialog is open. It is filled when the driver answers it,
    // when the window is destroyed, or at once when the command is refused.
    return app_.call_later("plugin:dialog|" + command, std::move(args), window);
  }
  // The open dialogs as the driver sees them, and its answer to one.
  json open_dialogs() { return control("dialogs", json::object()); }
  // The request names the dialog by "id" and carries either "paths" (a list, or null to cancel) or
  // "button" (a label, or null for closing). Success comes back as null.
  json answer(json request) { return control("answer_dialog", std::move(request)); }
  // The window's page goes: its resources with it, as when the back end destroys a window.
  void window_gone(const std::string& label) {
    // A Destroyed event is fed straight into the app's window handling, as the back end would send
    // it. That drops the webview's resources and settles any dialog still open in that window.
    shell::WindowEvent e;
    e.label = label;
    e.kind = shell::WindowEventKind::Destroyed;
    app_.app().handle_window_event(e);
  }
  // The number of entries in the webview's resource table. It is used to show that finished
  // dialogs leave nothing behind.
  std::size_t resources(const std::string& webview) { return app_.app().resources(webview).size(); }

  // The id of the one open dialog.
  std::uint64_t only_dialog() {
    // Fails the test unless exactly one dialog is open. It returns 0 when none is, so the caller
    // never indexes an empty array.
    json open = open_dialogs();
    EXPECT_EQ(open.size(), 1u) << open;
    return open.empty() ? 0 : open[0]["id"].get<std::uint64_t>();
  }

 private:
  // The driver is reached by casting the back end's dialogs to HeadlessDialogs, so this works only
  // on the headless back end.
  json control(const std::string& name, json request) {
    auto dialogs =
        std::dynamic_pointer_cast<shell::HeadlessDialogs>(app_.app().backend().dialogs());
    auto reply = dialogs->control(app_.app(), name, request);
    // A failed control reply becomes {"error": text}, so the tests can compare refusals as JSON
    // values.
    if (!*reply) return json{{"error", reply->error()}};
    // The successful value is written as text and parsed back into nlohmann JSON. For an accepted
    // answer that value is null.
    return json::parse(shell::write_json(**reply));
  }

  // The folder is declared first, so it exists before app_'s constructor reads its paths for HOME
  // and TMPDIR.
  testing::TempDir dir_{"zephyn-dialog"};
  testing::HeadlessApp app_;  // after the folder: goes before it
};

// A zero wait makes wait_for a poll that never blocks.
constexpr auto kNow = std::chrono::seconds(0);

// True only when the reply has already arrived, with no waiting.
bool answered(const std::future<std::string>& f) {
  return f.wait_for(kNow) == std::future_status::ready;
}

// Every malformed argument is refused with a message naming the command and the argument, before
// any dialog is shown.
TEST(DialogRefusals, EachNamesItsArgumentAndOpensNothing) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"open", R"({"options":{"multiple":"yes"}})",
       "invalid args `options` for command `plugin:dialog|open`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"save", R"({"options":{"filters":[{"name":"Images"}]}})",
       "invalid args `options` for command `plugin:dialog|save`: missing field `extensions`"},
      {"message", R"({})", "command plugin:dialog|message missing required key message"},
      {"message", R"({"message":"m","kind":"fatal"})",
       "invalid args `kind` for command `plugin:dialog|message`: unknown kind `fatal`, expected "
       "info, warning or error"},
      {"message", R"({"message":"m","buttons":"Maybe"})",
       "invalid args `buttons` for command `plugin:dialog|message`: unknown buttons `Maybe`, "
       "expected one of Ok, OkCancel, YesNo, YesNoCancel or an object of labels"},
      {"message", R"({"message":"m","buttons":{}})",
       "invalid args `buttons` for command `plugin:dialog|message`: names no button"},
      {"message", R"({"message":"m","buttons":{"ok":3}})",
       "invalid args `buttons` for command `plugin:dialog|message`: the label `ok` must be a "
       "string"},
  };
  DialogApp app;
  for (const auto& [command, args, error] : cases) {
    SCOPED_TRACE(std::string(command) + " " + args);
    EXPECT_EQ(app.call(std::string("plugin:dialog|") + command, json::parse(args)),
              (json{{"error", error}}.dump()));
  }
  // The refusals happened during argument checking, so the driver sees no dialog left open.
  EXPECT_EQ(app.open_dialogs(), json::array());
}

// Each case is answered with the given paths. Null stands for a cancelled dialog and gives
// {"ok":null}. A plain open gives one path as a string, a multiple open gives a list, and a
// directory pick gives a string.
TEST(DialogFiles, TheAnswerIsAPathAListOrNull) {
  struct Case {
    const char* command;
    json options;
    json paths;
    std::string reply;
  };
  const Case cases[] = {
      {"open", json::object(), {"/data/a.txt"}, R"({"ok":"/data/a.txt"})"},
      {"open",
       {{"multiple", true}},
       {"/data/a.txt", "/data/b.txt"},
       R"({"ok":["/data/a.txt","/data/b.txt"]})"},
      {"open", {{"directory", true}}, {"/data"}, R"({"ok":"/data"})"},
      {"open", {{"multiple", true}}, nullptr, R"({"ok":null})"},
      {"save", {{"defaultPath", "/data/new.txt"}}, {"/data/new.txt"}, R"({"ok":"/data/new.txt"})"},
      {"save", json::object(), nullptr, R"({"ok":null})"},
  };
  DialogApp app;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.options.dump());
    // The reply must stay pending until the driver answers. The driver sees the default window
    // "login" and the options exactly as the page sent them.
    auto reply = app.ask(c.command, {{"options", c.options}});
    const json open = app.open_dialogs();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]["window"], "login");
    EXPECT_EQ(open[0]["kind"], c.command);
    EXPECT_EQ(open[0]["options"], c.options);
    EXPECT_FALSE(answered(reply));
    EXPECT_EQ(app.answer({{"id", open[0]["id"]}, {"paths", c.paths}}), nullptr);
    EXPECT_EQ(reply.get(), c.reply);
  }
  // Nothing of the dialogs is left behind in the page's resources.
  EXPECT_EQ(app.resources("login"), 0u);
}

// A bad answer is refused and leaves the dialog open with its reply still pending. Only the final
// cancel settles it.
TEST(DialogFiles, AWrongAnswerIsRefusedAndTheDialogStaysOpen) {
  DialogApp app;
  auto reply = app.ask("open", {{"options", json::object()}});
  const auto id = app.only_dialog();
  // A dialog opened without "multiple" takes exactly one path, so two paths are refused.
  EXPECT_EQ(app.answer({{"id", id}, {"paths", {"/a", "/b"}}}),
            json({{"error", "dialog " + std::to_string(id) + " takes exactly one path"}}));
  EXPECT_EQ(app.answer({{"id", id}, {"paths", {"relative.txt"}}}),
            json({{"error", "every path must be absolute"}}));
  // An id that names no open dialog is refused as well, and the real dialog is untouched.
  EXPECT_EQ(app.answer({{"id", id + 1}, {"paths", nullptr}}),
            json({{"error", "no dialog " + std::to_string(id + 1) + " is open"}}));
  EXPECT_FALSE(answered(reply));
  app.answer({{"id", id}, {"paths", nullptr}});
  EXPECT_EQ(reply.get(), R"({"ok":null})");
}

// Closing a message dialog answers with its Cancel or No label, or with Ok when Ok is the only
// button. For example, {"yes":"Keep","no":"Drop"} closed gives "Drop".
TEST(DialogMessage, TheChosenButtonsLabelAndClosingAnswersCancelOrNo) {
  struct Case {
    json args;
    std::vector<std::string> buttons;  // as shown
    json press;                        // a label, or null: the dialog is closed
    std::string reply;
  };
  const Case cases[] = {
      {{{"message", "m"}}, {"Ok"}, "Ok", R"({"ok":"Ok"})"},
      {{{"message", "m"}}, {"Ok"}, nullptr, R"({"ok":"Ok"})"},
      {{{"message", "m"}, {"buttons", "OkCancel"}},
       {"Ok", "Cancel"},
       nullptr,
       R"({"ok":"Cancel"})"},
      {{{"message", "m"}, {"buttons", "YesNo"}}, {"Yes", "No"}, "Yes", R"({"ok":"Yes"})"},
      {{{"message", "m"}, {"buttons", "YesNo"}}, {"Yes", "No"}, nullptr, R"({"ok":"No"})"},
      {{{"message", "m"}, {"buttons", "YesNoCancel"}},
       {"Yes", "No", "Cancel"},
       nullptr,
       R"({"ok":"Cancel"})"},
      {{{"message", "m"}, {"buttons", {{"ok", "Save"}, {"cancel", "Discard"}}}},
       {"Save", "Discard"},
       "Save",
       R"({"ok":"Save"})"},
      {{{"message", "m"}, {"buttons", {{"yes", "Keep"}, {"no", "Drop"}}}},
       {"Keep", "Drop"},
       nullptr,
       R"({"ok":"Drop"})"},
      {{{"message", "m"},
        {"buttons", "OkCancel"},
        {"okButtonLabel", "Go"},
        {"cancelButtonLabel", "Stop"}},
       {"Go", "Stop"},
       "Go",
       R"({"ok":"Go"})"},
      {{{"message", "m"}, {"cancelButtonLabel", "Stop"}},
       {"Ok", "Stop"},
       nullptr,
       R"({"ok":"Stop"})"},
  };
  DialogApp app;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto reply = app.ask("message", c.args);
    const json open = app.open_dialogs();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]["kind"], "message");
    // The shown buttons are the labels after the kind and label options are applied.
    // cancelButtonLabel alone turns the single Ok into two buttons, Ok and Stop.
    EXPECT_EQ(open[0]["options"]["buttons"], json(c.buttons));
    EXPECT_EQ(app.answer({{"id", open[0]["id"]}, {"button", c.press}}), nullptr);
    EXPECT_EQ(reply.get(), c.reply);
  }
}

// With no title given, the options shown carry the default title "Zephyn".
TEST(DialogMessage, TheDialogShowsItsTextTitleAndKind) {
  DialogApp app;
  auto reply =
      app.ask("message", {{"message", "Delete it?"}, {"kind", "warning"}, {"buttons", "YesNo"}});
  EXPECT_EQ(app.open_dialogs()[0]["options"],
            json::parse(R"({"buttons":["Yes","No"],"kind":"warning","message":"Delete it?",)"
                        R"("title":"Zephyn"})"));
  // A label not among the shown buttons is refused. The error names dialog 1, the first dialog
  // this new app opened, and the dialog stays open.
  EXPECT_EQ(app.answer({{"id", app.only_dialog()}, {"button", "Maybe"}}),
            json({{"error", "dialog 1 has no button \"Maybe\""}}));
  EXPECT_EQ(app.answer({{"dialog", 1}, {"button", "No"}}), nullptr);
  EXPECT_EQ(reply.get(), R"({"ok":"No"})");
}

// A window holds one dialog at a time. The second ask is refused at once, so its future is ready
// with no answer given.
TEST(DialogWindows, OneDialogPerWindowAndAClosedWindowAnswersForItsDialog) {
  DialogApp app;
  auto first = app.ask("open", {{"options", json::object()}}, "home");
  auto second = app.ask("message", {{"message", "m"}}, "home");
  ASSERT_TRUE(answered(second));
  EXPECT_EQ(second.get(), R"({"error":"a dialog is already open in this window"})");
  // Another window may open its own.
  auto other = app.ask("message", {{"message", "m"}, {"buttons", "YesNoCancel"}}, "login");
  EXPECT_EQ(app.open_dialogs().size(), 2u);

  // Destroying a window answers its dialog as if the dialog were closed: the open dialog gives
  // null, and the YesNoCancel message gives Cancel.
  app.window_gone("home");
  EXPECT_EQ(first.get(), R"({"ok":null})");
  app.window_gone("login");
  EXPECT_EQ(other.get(), R"({"ok":"Cancel"})");
  // The back end took both dialogs down.
  EXPECT_EQ(app.open_dialogs(), json::array());
  // And the window may open a dialog again once its first is answered.
  auto again = app.ask("open", {{"options", json::object()}}, "home");
  app.answer({{"id", app.only_dialog()}, {"paths", nullptr}});
  EXPECT_EQ(again.get(), R"({"ok":null})");
}

// Creates the missing parent folders and writes the content in binary mode, so the content read
// back is exactly what was written.
void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Picking a path through a dialog makes that path readable through fs, and nothing around it.
TEST(DialogScope, AChosenPathAndNothingElseBecomesReadable) {
  DialogApp app;
  // Outside every folder of the permission table.
  const fs::path picked = app.root() / "elsewhere" / "picked.txt";
  const fs::path folder = app.root() / "elsewhere" / "folder";
  const fs::path secret = app.root() / "secret";
  write(picked, "picked");
  write(app.root() / "elsewhere" / "sibling.txt", "sibling");
  write(folder / "top.txt", "top");
  write(folder / "sub" / "deep.txt", "deep");
  write(secret / "key.txt", "key");
  // The link points from the picked folder to a folder outside every scope. Reading through it
  // must still be refused after a recursive pick.
  fs::create_directory_symlink(secret, folder / "link");

  auto read = [&](const fs::path& p) {
    return app.call("plugin:fs|read_text_file", {{"path", p.string()}});
  };
  auto forbidden = [](const fs::path& p) {
    return json{{"error", "forbidden path: " + p.string()}}.dump();
  };
  auto choose = [&](const std::string& command, json options, const fs::path& path) {
    auto reply = app.ask(command, {{"options", options}});
    app.answer({{"id", app.only_dialog()}, {"paths", {path.string()}}});
    return reply.get();
  };
  // Before any pick, the file lies outside the permission table and is refused.
  EXPECT_EQ(read(picked), forbidden(picked));

  ASSERT_EQ(choose("open", json::object(), picked), (json{{"ok", picked.string()}}.dump()));
  EXPECT_EQ(read(picked), R"({"ok":"picked"})");
  EXPECT_EQ(read(app.root() / "elsewhere" / "sibling.txt"),
            forbidden(app.root() / "elsewhere" / "sibling.txt"));
  // A picked file grants only itself. Its folder cannot even be listed.
  EXPECT_EQ(app.call("plugin:fs|read_dir", {{"path", (app.root() / "elsewhere").string()}}),
            forbidden(app.root() / "elsewhere"));

  // A folder: what is in it, not below it, unless recursive.
  choose("open", {{"directory", true}}, folder);
  // A folder picked without "recursive" grants only its direct entries, so sub/deep.txt stays
  // refused.
  EXPECT_EQ(read(folder / "top.txt"), R"({"ok":"top"})");
  EXPECT_EQ(read(folder / "sub" / "deep.txt"), forbidden(folder / "sub" / "deep.txt"));
  // Picking the same folder again with "recursive" widens the grant to everything below it.
  choose("open", {{"directory", true}, {"recursive", true}}, folder);
  EXPECT_EQ(read(folder / "sub" / "deep.txt"), R"({"ok":"deep"})");
  // A link inside the folder does not lead out of it.
  EXPECT_EQ(read(folder / "link" / "key.txt"), forbidden(folder / "link" / "key.txt"));

  // A file to save may then be written.
  const fs::path saved = app.root() / "out" / "saved.txt";
  fs::create_directories(saved.parent_path());
  // A save pick makes that one path writable, though the file does not yet exist. other.txt in the
  // same folder stays refused.
  choose("save", json::object(), saved);
  EXPECT_EQ(app.call("plugin:fs|write_text_file", {{"path", saved.string()}, {"data", "new"}}),
            R"({"ok":null})");
  EXPECT_EQ(read(saved), R"({"ok":"new"})");
  EXPECT_EQ(read(app.root() / "out" / "other.txt"), forbidden(app.root() / "out" / "other.txt"));

  // A cancelled dialog widens nothing.
  auto cancelled = app.ask("open", {{"options", json::object()}});
  app.answer({{"id", app.only_dialog()}, {"paths", nullptr}});
  EXPECT_EQ(cancelled.get(), R"({"ok":null})");
  // The cancel returned null and added no path, so secret stays refused.
  EXPECT_EQ(read(secret / "key.txt"), forbidden(secret / "key.txt"));
}

// What the user picked to open may be read but never changed, a picked folder neither; a
// file picked to save may be written at that path, and only there.
TEST(DialogScope, AnOpenPickIsReadOnlyAndASavePickWritableAtItsPathAlone) {
  // All four picks are made once, up front. Each case then runs against those standing grants.
  DialogApp app;
  // Outside every folder of the permission table, but for the Downloads folder, which every
  // command may reach.
  const fs::path picked = app.root() / "elsewhere" / "picked.txt";
  const fs::path folder = app.root() / "elsewhere" / "folder";
  const fs::path deep = app.root() / "elsewhere" / "deep";
  const fs::path saved = app.root() / "out" / "saved.txt";
  const fs::path downloads = app.root() / "home" / "Downloads";
  // Rewrites every file before each case, so a permitted write, removal or rename in one case
  // cannot change what later cases find.
  auto restore = [&] {
    write(picked, "picked");
    write(folder / "top.txt", "top");
    write(deep / "sub" / "low.txt", "low");
    write(saved, "saved");
    write(downloads / "mine.txt", "mine");
  };
  restore();
  auto choose = [&](const std::string& command, json options, const fs::path& path) {
    auto reply = app.ask(command, {{"options", options}});
    app.answer({{"id", app.only_dialog()}, {"paths", {path.string()}}});
    ASSERT_EQ(reply.get(), (json{{"ok", path.string()}}.dump()));
  };
  choose("open", json::object(), picked);
  choose("open", {{"directory", true}}, folder);
  choose("open", {{"directory", true}, {"recursive", true}}, deep);
  choose("save", json::object(), saved);

  const std::string p = picked.string(), top = (folder / "top.txt").string(),
                    low = (deep / "sub" / "low.txt").string(), s = saved.string(),
                    mine = (downloads / "mine.txt").string();
  struct Case {
    const char* command;
    json args;
    std::string refused;  // the path named in "forbidden path: <path>"; empty when allowed
  };
  // For a refused two-path command, the error names the picked path whichever side it is on. For
  // example, rename from mine to p names p.
  const Case cases[] = {
      // Reads of every pick.
      {"read_text_file", {{"path", p}}, ""},
      {"read_file", {{"path", top}}, ""},
      {"read_text_file", {{"path", low}}, ""},
      {"read_dir", {{"path", folder.string()}}, ""},
      {"stat", {{"path", p}}, ""},
      {"exists", {{"path", top}}, ""},
      {"open", {{"path", p}}, ""},
      {"open", {{"path", low}, {"options", {{"read", true}}}}, ""},
      {"read_text_file_lines", {{"path", top}}, ""},
      {"copy_file", {{"fromPath", p}, {"toPath", mine}}, ""},
      // No change to a file picked to open.
      {"write_text_file", {{"path", p}, {"data", "x"}}, p},
      {"write_file", {{"path", p}, {"data", {120}}}, p},
      {"write_text_file", {{"path", p}, {"data", "x"}, {"options", {{"append", true}}}}, p},
      {"open", {{"path", p}, {"options", {{"write", true}}}}, p},
      {"open", {{"path", p}, {"options", {{"append", true}}}}, p},
      {"open", {{"path", p}, {"options", {{"write", true}, {"truncate", true}}}}, p},
      {"create", {{"path", p}}, p},
      {"truncate", {{"path", p}}, p},
      {"remove", {{"path", p}}, p},
      {"rename", {{"oldPath", p}, {"newPath", mine}}, p},
      {"rename", {{"oldPath", mine}, {"newPath", p}}, p},
      {"copy_file", {{"fromPath", mine}, {"toPath", p}}, p},
      // Nor to anything in a picked folder, nor anything new there.
      {"write_text_file", {{"path", top}, {"data", "x"}}, top},
      {"write_text_file",
       {{"path", (folder / "new.txt").string()}, {"data", "x"}},
       (folder / "new.txt").string()},
      {"open",
       {{"path", (folder / "new.txt").string()},
        {"options", {{"write", true}, {"createNew", true}}}},
       (folder / "new.txt").string()},
      {"mkdir", {{"path", (folder / "made").string()}}, (folder / "made").string()},
      {"mkdir",
       {{"path", (deep / "sub" / "a" / "b").string()}, {"options", {{"recursive", true}}}},
       (deep / "sub" / "a" / "b").string()},
      {"remove", {{"path", top}}, top},
      {"remove",
       {{"path", (deep / "sub").string()}, {"options", {{"recursive", true}}}},
       (deep / "sub").string()},
      {"truncate", {{"path", low}}, low},
      {"rename", {{"oldPath", low}, {"newPath", (deep / "moved.txt").string()}}, low},
      // The file picked to save: written, emptied, made again, moved, at that path alone.
      {"write_text_file", {{"path", s}, {"data", "x"}}, ""},
      {"open", {{"path", s}, {"options", {{"append", true}}}}, ""},
      {"truncate", {{"path", s}, {"len", 2}}, ""},
      {"copy_file", {{"fromPath", p}, {"toPath", s}}, ""},
      {"rename", {{"oldPath", s}, {"newPath", (downloads / "moved.txt").string()}}, ""},
      {"remove", {{"path", s}}, ""},
      {"write_text_file",
       {{"path", (saved.parent_path() / "beside.txt").string()}, {"data", "x"}},
       (saved.parent_path() / "beside.txt").string()},
      {"read_text_file",
       {{"path", (saved.parent_path() / "beside.txt").string()}},
       (saved.parent_path() / "beside.txt").string()},
  };
  for (const Case& c : cases) {
    restore();
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // Fresh files each time, from the restore call just above.
    const std::string reply = app.call("plugin:fs|" + std::string(c.command), c.args);
    if (!c.refused.empty()) {
      EXPECT_EQ(reply, (json{{"error", "forbidden path: " + c.refused}}.dump()));
    } else {
      // Allowed replies differ by command, so only the ok prefix is checked.
      EXPECT_TRUE(reply.starts_with(R"({"ok":)")) << reply;
    }
    // Whatever was refused left every pick as it was.
    EXPECT_EQ(app.call("plugin:fs|read_text_file", {{"path", p}}), R"({"ok":"picked"})");
    EXPECT_EQ(app.call("plugin:fs|read_text_file", {{"path", top}}), R"({"ok":"top"})");
    EXPECT_EQ(app.call("plugin:fs|read_text_file", {{"path", low}}), R"({"ok":"low"})");
    // No refused case may have made or moved anything into a picked folder or beside the saved
    // file.
    EXPECT_FALSE(fs::exists(folder / "new.txt") || fs::exists(folder / "made") ||
                 fs::exists(deep / "sub" / "a") || fs::exists(deep / "moved.txt") ||
                 fs::exists(saved.parent_path() / "beside.txt"));
    // The allowed rename of the saved file puts it in Downloads, which restore() does not clear,
    // so it is removed here before the next case.
    fs::remove(downloads / "moved.txt");
  }
}

}  // namespace
}  // namespace zephyn
