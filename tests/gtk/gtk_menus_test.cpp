// Menus and tray icons a page makes, in GTK (xvfb-run): a menu bar set on a window is there
// above the page with its items, an item chosen there reaches the page's handler, a change of
// the tree shows, and a tray icon made by the page exists with its tooltip.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "base/async_runtime.h"
#include "gtk/gtk_harness.h"
#include "plugins/menu.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"

namespace zephyn::shell::gtk {
namespace {

using nlohmann::json;
using testing::Harness;

// A page's calls, their replies and channel messages as written.
struct Page {
  App* app = nullptr;
  std::vector<std::string> messages;

  // Prefixes the command with "plugin:" and sends it as the "main" window's page would, from a
  // local origin. The reply comes back wrapped as {"ok": value} or {"error": text}. If the
  // responder never runs, the caller gets {"error": "no reply"}.
  json call(const std::string& command, json args) {
    json out = json{{"error", "no reply"}};
    Invocation inv;
    inv.command = "plugin:" + command;
    inv.args = std::move(args);
    inv.window_label = inv.webview_label = "main";
    inv.origin = Origin::local();
    // Captures the local `out` by reference, so the reply must arrive before call returns. A later
    // answer would write to a variable that no longer exists.
    inv.responder = Responder(inv.command, [&out](InvokeReply r) {
      out = r ? json{{"ok", *r}} : json{{"error", r.error()}};
    });
    // Every channel message is recorded in arrival order, whatever its channel id. Returning true
    // reports each one as delivered.
    inv.channel_sink = [this](std::uint64_t, const json& message) {
      messages.push_back(write_json(message));
      return true;
    };
    app->handle_invocation(std::move(inv));
    return out;  // these commands answer before they return
  }
};

// The menu bar above the page of the window whose top widget this is, if any.
GtkWidget* menu_bar_of(GtkWidget* top) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(top));
  // Expects the window's child to be a box holding the bar and the page. Any other layout counts
  // as having no bar.
  if (!child || !GTK_IS_BOX(child)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(child));
  GtkWidget* bar = nullptr;
  for (GList* c = children; c; c = c->next) {
    // With more than one bar in the box, the last one found is returned.
    if (GTK_IS_MENU_BAR(c->data)) bar = GTK_WIDGET(c->data);
  }
  g_list_free(children);
  return bar;
}

// The labels of a menu shell's items, and the item of that label.
std::vector<std::string> labels(GtkWidget* shell) {
  std::vector<std::string> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c; c = c->next) {
    // Separators are written as "---", so a test can check where they sit among the labels.
    const char* text = GTK_IS_SEPARATOR_MENU_ITEM(c->data)
                           ? "---"
                           : gtk_menu_item_get_label(GTK_MENU_ITEM(c->data));
    // An item with no label is recorded as an empty string.
    out.emplace_back(text ? text : "");
  }
  g_list_free(children);
  return out;
}
GtkWidget* item_of(GtkWidget* shell, const std::string& label) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c; c = c->next) {
    // Separators are skipped. If several items share the label, the last one wins.
    if (!GTK_IS_SEPARATOR_MENU_ITEM(c->data) &&
        label == gtk_menu_item_get_label(GTK_MENU_ITEM(c->data)))
      found = GTK_WIDGET(c->data);
  }
  g_list_free(children);
  return found;
}

// Looks through every toplevel window and returns the last one with a menu bar, or null when there
// is none.
GtkWidget* window_with_bar() {
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* t = tops; t; t = t->next) {
    if (menu_bar_of(GTK_WIDGET(t->data))) found = GTK_WIDGET(t->data);
  }
  g_list_free(tops);
  return found;
}

// Runs `next` once the main loop has handled what is queued now.
void after_idle(Harness::Next next) {
  // G_PRIORITY_LOW lets sources of default priority queued now, such as GTK's widget updates, run
  // first. The heap copy of `next` is deleted by the destroy notify after its single run.
  g_idle_add_full(
      G_PRIORITY_LOW,
      +[](gpointer data) {
        (*static_cast<Harness::Next*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Harness::Next(std::move(next)),
      [](gpointer data) { delete static_cast<Harness::Next*>(data); });
}

TEST(GtkMenus, AWindowMenuBarAndATrayIconOfThePage) {
  ASSERT_TRUE(display_available()) << "needs a display: run under xvfb-run";
  Harness h;
  GtkBackend* backend = nullptr;
  Page page;
  GtkBackendOptions opts;
  // Each step gets a 120-second guard. `backend` is captured by reference and assigned before the
  // builder runs, so it is set by the time the app starts.
  opts.on_started = [&](App& app) { h.start(app, *backend, 120); };
  auto owned = std::make_unique<GtkBackend>(std::move(opts));
  backend = owned.get();
  AppContext context;
  context.info = {"Zephyn", "3.0.9", "com.zephyn.pc"};
  WindowConfig main;
  main.label = "main";
  main.url = "/";
  main.width = 400;
  main.height = 300;
  context.windows = {main};
  // Every permission check passes, so the plugin commands below are never refused.
  context.permission_check = [](auto...) -> Result<void, std::string> { return {}; };
  zephyn::media_ipc::MediaHelper helper;
  AppBuilder builder;
  builder.core_module(zephyn::menu_module(helper));
  builder.core_module(zephyn::tray_module(helper));
  Runtime runtime;
  auto built = builder.build(std::move(context), runtime, std::move(owned));
  ASSERT_TRUE(built) << built.error();
  App& app = *built->app;
  page.app = &app;
  json file;

  h.step(
       "a menu bar set on the window",
       [&](Harness::Next next) {
         // The submenu's handler is channel 4, whose messages land in page.messages. The "ok"
         // value is an array whose first element identifies the new menu.
         file = page.call("menu|new",
                          {{"kind", "Submenu"},
                           {"options",
                            {{"id", "file"},
                             {"text", "&File"},
                             {"items",
                              {{{"id", "open"}, {"text", "Open"}, {"accelerator", "Ctrl+O"}},
                               {{"item", "Separator"}},
                               {{"id", "mute"}, {"text", "Mute"}, {"checked", true}}}}}},
                           {"handler", {{"__channel", 4}}}})["ok"];
         ASSERT_TRUE(file.is_array());
         // The bar's only item is the submenu just made, referred to by that first element.
         auto bar = page.call("menu|new", {{"kind", "Menu"}, {"options", {{"items", {file[0]}}}}});
         ASSERT_TRUE(bar.contains("ok")) << bar.dump();
         ASSERT_EQ(page.call("menu|set_as_window_menu", {{"rid", bar["ok"][0]}, {"kind", "Menu"}}),
                   json({{"ok", nullptr}}));
         // Waits for the main loop, so the bar's widgets exist before the next step looks for
         // them.
         after_idle(next);
       })
      .step("is there with its items; one chosen reaches the handler",
            [&](Harness::Next next) {
              GtkWidget* top = window_with_bar();
              ASSERT_NE(top, nullptr);
              GtkWidget* bar = menu_bar_of(top);
              // The "&" of "&File" shows up as GTK's mnemonic mark "_".
              EXPECT_EQ(labels(bar), std::vector<std::string>{"_File"});
              GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item_of(bar, "_File")));
              ASSERT_NE(sub, nullptr);
              EXPECT_EQ(labels(sub), (std::vector<std::string>{"Open", "---", "Mute"}));
              GtkWidget* mute = item_of(sub, "Mute");
              EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(mute)));
              // Activation reaches the handler before the call returns, so both messages are
              // already recorded at the check below. Each message carries the item's id.
              gtk_menu_item_activate(GTK_MENU_ITEM(item_of(sub, "Open")));
              gtk_menu_item_activate(GTK_MENU_ITEM(mute));
              EXPECT_EQ(page.messages,
                        (std::vector<std::string>{R"({"id":"open"})", R"({"id":"mute"})"}));
              // A change of the tree shows in the bar.
              auto items = page.call("menu|items", {{"rid", file[0]}, {"kind", "Submenu"}})["ok"];
              // items[0][0] identifies the first item, "Open", of the submenu.
              page.call("menu|set_text",
                        {{"rid", items[0][0]}, {"kind", "MenuItem"}, {"text", "Open…"}});
              after_idle(next);
            })
      .step("the bar follows", [&](Harness::Next next) {
        GtkWidget* bar = menu_bar_of(window_with_bar());
        GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item_of(bar, "_File")));
        EXPECT_EQ(labels(sub), (std::vector<std::string>{"Open…", "---", "Mute"}));
        // The item started checked, and the activation above switched it off.
        EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item_of(sub, "Mute"))))
            << "chosen once, the check item is off";
        // A tray icon of the page, with its tooltip.
        auto tray =
            page.call("tray|new", {{"options", {{"id", "unread"}, {"tooltip", "2 unread"}}}});
        ASSERT_TRUE(tray.contains("ok")) << tray.dump();
        auto icon = app.tray_by_id("unread");
        ASSERT_TRUE(icon);
        EXPECT_EQ(icon->tooltip(), "2 unread");
        // Closing the tray's resource removes the icon, so looking it up by id finds nothing
        // afterwards.
        EXPECT_EQ(page.call("resources|close", {{"rid", tray["ok"][0]}}), json({{"ok", nullptr}}));
        EXPECT_FALSE(app.tray_by_id("unread"));
        next();
      });

  // Returns the code the harness exits with: 0 after the last step, 1 when a script fails and 2
  // when a step stalls.
  EXPECT_EQ(app.run(), 0) << "stopped in step " << h.current_step();
}

}  // namespace
}  // namespace zephyn::shell::gtk
