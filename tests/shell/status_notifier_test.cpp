// The tray icon as a StatusNotifierItem on a message bus of the test's own (dbus-daemon), with
// a watcher of the test's own that registers it and reads and calls it as a panel would: the
// registration, the properties, the clicks, the menu over com.canonical.dbusmenu, and the
// answer to the owner of whether a panel shows the item as the watcher comes and goes.
#include "shell/status_notifier.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "shell/glib_loop_thread.h"
#include "support/session_bus.h"
#include "support/silent_bus.h"
#include "support/status_notifier_watcher.h"

namespace zephyn::shell {
namespace {

using testing::StatusNotifierWatcher;
using testing::TestSessionBus;

constexpr auto kWait = std::chrono::seconds(10);

Image two_pixels() {
  // RGBA: an opaque-ish red-green-blue and a half-transparent grey.
  auto rgba = std::make_shared<std::vector<std::uint8_t>>(
      std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0xff, 0x80, 0x80, 0x80, 0x40});
  return Image{rgba, 2, 1};
}

// What the item told its owner, in order.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;

  void add(std::string e) {
    {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
    }
    cv.notify_all();
  }
  // Waits until `n` events have come; all so far.
  std::vector<std::string> wait(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kWait, [&] { return events.size() >= n; });
    return events;
  }
};

std::string button_name(MouseButton b) {
  return b == MouseButton::Left ? "left" : b == MouseButton::Right ? "right" : "middle";
}

// An item living on a loop thread of its own, as the GTK program's lives on its main loop.
class Item {
 public:
  Item(const std::string& address, MenuItemPtr menu = nullptr, bool menu_on_left = false) {
    on_loop([&] {
      StatusNotifierOptions options;
      options.id = "com.zephyn.pc-tray";
      options.app_name = "Zephyn";
      options.bus_address = address;
      StatusNotifierCallbacks callbacks;
      callbacks.clicked = [this](MouseButton b, ScreenPoint at) {
        seen.add(fmt::format("{} {} {}", button_name(b), at.x, at.y));
      };
      callbacks.shown = [this](bool shown) { seen.add(shown ? "shown" : "not shown"); };
      callbacks.menu_chosen = [this](const MenuItemPtr& item,
                                     const std::vector<MenuItemPtr>& path) {
        std::string text = "chose " + item->id() + " through";
        for (const auto& m : path) text += " " + m->id();
        seen.add(text);
        // As the program does: the item's own activation (a check item flips).
        if (!item->predefined()) item->activate(path);
      };
      item_ = std::make_shared<StatusNotifierItem>(options, callbacks);
      item_->set_icon(two_pixels());
      item_->set_tooltip("Zephyn");
      item_->set_menu(menu, menu_on_left);
      item_->start();
    });
  }
  ~Item() {
    on_loop([&] { item_.reset(); });
  }

  // Runs `fn` on the item's loop and waits for it.
  template <class F>
  void on_loop(F fn) {
    std::promise<void> done;
    loop_.invoke([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
  std::string bus_name() {
    std::string name;
    on_loop([&] { name = item_->bus_name(); });
    return name;
  }
  StatusNotifierItem& item() { return *item_; }

  Seen seen;

 private:
  GlibLoopThread loop_;
  std::shared_ptr<StatusNotifierItem> item_;
};

std::string item_property(StatusNotifierWatcher& w, const std::string& service,
                          const std::string& name) {
  return w.property(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", name);
}

TEST(StatusNotifier, IconPixelsGoAsArgbInNetworkOrder) {
  EXPECT_EQ(argb32_network_order(two_pixels()),
            (std::vector<std::uint8_t>{0xff, 0x11, 0x22, 0x33, 0x40, 0x80, 0x80, 0x80}));
  EXPECT_TRUE(argb32_network_order(Image{}).empty());
}

TEST(StatusNotifier, RegistersWithTheWatcherAndAnswersAPanelsReadsAndClicks) {
  TestSessionBus bus;
  StatusNotifierWatcher watcher(bus.address());
  Item item(bus.address());
  ASSERT_EQ(item.seen.wait(1), std::vector<std::string>{"shown"});
  const auto items = watcher.wait_for_items(1);
  ASSERT_EQ(items.size(), 1u);
  const std::string service = items[0];
  EXPECT_EQ(service, item.bus_name());
  EXPECT_TRUE(service.starts_with("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-"))
      << service;

  const struct {
    const char* property;
    const char* value;
  } reads[] = {
      {"Category", "'ApplicationStatus'"},
      {"Id", "'com.zephyn.pc-tray'"},
      {"Title", "'Zephyn'"},
      {"Status", "'Active'"},
      {"IconName", "''"},
      {"IconPixmap", "[(2, 1, [byte 0xff, 0x11, 0x22, 0x33, 0x40, 0x80, 0x80, 0x80])]"},
      {"ToolTip", "('', @a(iiay) [], 'Zephyn', '')"},
      {"ItemIsMenu", "false"},
      {"Menu", "objectpath '/NO_DBUSMENU'"},
  };
  for (const auto& r : reads)
    EXPECT_EQ(item_property(watcher, service, r.property), r.value) << r.property;

  // A change is announced, and read back as the panel reads it again.
  item.on_loop([&] {
    item.item().set_tooltip("3 unread");
    item.item().set_icon(std::nullopt);
    item.item().set_title("Zephyn beta");
  });
  EXPECT_EQ(watcher.wait_for_signals(3),
            (std::vector<std::string>{"NewToolTip ()", "NewIcon ()", "NewTitle ()"}));
  EXPECT_EQ(item_property(watcher, service, "ToolTip"), "('', @a(iiay) [], '3 unread', '')");
  EXPECT_EQ(item_property(watcher, service, "IconPixmap"), "@a(iiay) []");
  EXPECT_EQ(item_property(watcher, service, "Title"), "'Zephyn beta'");

  // Clicks reach the owner with the panel's screen position; scrolling does nothing.
  const struct {
    const char* method;
    int x, y;
    const char* seen;
  } clicks[] = {
      {"Activate", 1800, 1040, "left 1800 1040"},
      {"ContextMenu", 1000, 757, "right 1000 757"},
      {"SecondaryActivate", -5, 3, "middle -5 3"},
  };
  std::size_t expected = 1;
  for (const auto& c : clicks) {
    EXPECT_EQ(watcher.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", c.method,
                           g_variant_new("(ii)", c.x, c.y)),
              "()");
    EXPECT_EQ(item.seen.wait(++expected).back(), c.seen) << c.method;
  }
  EXPECT_EQ(watcher.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Scroll",
                         g_variant_new("(is)", 120, "vertical")),
            "()");
  EXPECT_EQ(item.seen.wait(expected).size(), expected);
}

TEST(StatusNotifier, TheOwnerIsToldWhetherAPanelShowsTheItemAsWatchersComeAndGo) {
  using Host = StatusNotifierWatcher::Host;
  TestSessionBus bus;
  // No watcher on the bus: the owner shows the icon its other way.
  Item item(bus.address());
  ASSERT_EQ(item.seen.wait(1), std::vector<std::string>{"not shown"});
  {
    // A watcher comes, with no panel yet: the item registers but is not shown until a panel
    // registers with the watcher.
    StatusNotifierWatcher watcher(bus.address(), Host::None);
    EXPECT_EQ(watcher.wait_for_items(1).size(), 1u);
    watcher.register_host();
    EXPECT_EQ(item.seen.wait(2), (std::vector<std::string>{"not shown", "shown"}));
  }
  // The watcher's process ends.
  EXPECT_EQ(item.seen.wait(3), (std::vector<std::string>{"not shown", "shown", "not shown"}));
  // Another one comes: the item registers with it.
  StatusNotifierWatcher again(bus.address());
  EXPECT_EQ(again.wait_for_items(1), std::vector<std::string>{item.bus_name()});
  EXPECT_EQ(item.seen.wait(4).back(), "shown");
}

TEST(StatusNotifier, AWatcherThatEndsBeforeItAnswersShowsNothing) {
  using Host = StatusNotifierWatcher::Host;
  TestSessionBus bus;
  Item item(bus.address());
  ASSERT_EQ(item.seen.wait(1), std::vector<std::string>{"not shown"});
  {
    // Asked whether a panel is there, the watcher ends instead of answering: the bus tells the
    // item the call had no reply, which says nothing of a panel.
    StatusNotifierWatcher ending(bus.address(), Host::Silent);
    ASSERT_EQ(ending.wait_for_items(1).size(), 1u);
    ASSERT_EQ(ending.wait_for_host_questions(1), 1u);
  }
  // The next watcher has no panel. Once the item has its answer (a read of the item after it
  // comes after it), the owner has still heard only "not shown".
  StatusNotifierWatcher next(bus.address(), Host::None);
  const auto items = next.wait_for_items(1);
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(next.wait_for_host_questions(1), 1u);
  EXPECT_EQ(item_property(next, items[0], "Status"), "'Active'");
  EXPECT_EQ(item.seen.wait(1), std::vector<std::string>{"not shown"});
  next.register_host();
  EXPECT_EQ(item.seen.wait(2), (std::vector<std::string>{"not shown", "shown"}));
}

TEST(StatusNotifier, ABusThatNeverAnswersLeavesTheIconToTheOtherWay) {
  testing::SilentBus bus;
  Item item(bus.address());
  EXPECT_EQ(item.seen.wait(1), std::vector<std::string>{"not shown"});
}

// A page's tray menu: File ▸ (Open, a check item, a separator), a disabled item and Quit.
struct PageMenu {
  std::shared_ptr<MenuHub> hub = std::make_shared<MenuHub>();
  MenuItemPtr make(MenuKind kind, std::string id, std::string text, bool enabled = true) {
    MenuItem::Options o;
    o.id = std::move(id);
    o.text = std::move(text);
    o.enabled = enabled;
    return std::make_shared<MenuItem>(hub, kind, std::move(o));
  }
  MenuItemPtr predefined(std::string id, PredefinedItem p) {
    MenuItem::Options o;
    o.id = std::move(id);
    o.predefined = p;
    return std::make_shared<MenuItem>(hub, MenuKind::Predefined, std::move(o));
  }
  PageMenu() {
    root = make(MenuKind::Menu, "root", "");
    file = make(MenuKind::Submenu, "file", "&File");
    open = make(MenuKind::MenuItem, "open", "Open_now");
    sound = make(MenuKind::Check, "sound", "Sound");
    (void)file->append({open, sound, predefined("sep", PredefinedItem::Separator)});
    off = make(MenuKind::MenuItem, "off", "Later", false);
    (void)root->append({file, off, predefined("quit", PredefinedItem::Quit)});
  }
  MenuItemPtr root, file, open, sound, off;
};

TEST(StatusNotifier, ItsMenuIsReadAndChosenFromOverDbusmenu) {
  TestSessionBus bus;
  StatusNotifierWatcher watcher(bus.address());
  PageMenu page;
  Item item(bus.address(), page.root);
  ASSERT_EQ(item.seen.wait(1), std::vector<std::string>{"shown"});
  const std::string service = watcher.wait_for_items(1).at(0);
  EXPECT_EQ(item_property(watcher, service, "Menu"), "objectpath '/MenuBar'");
  auto menu = [&](const char* method, GVariant* args) {
    return watcher.call(service, "/MenuBar", "com.canonical.dbusmenu", method, args);
  };

  EXPECT_EQ(watcher.property(service, "/MenuBar", "com.canonical.dbusmenu", "Version"), "uint32 3");
  const std::array<const char*, 1> all{nullptr};
  EXPECT_EQ(menu("GetLayout", g_variant_new("(ii^as)", 0, -1, all.data())),
            "(uint32 2, (0, {'label': <''>, 'children-display': <'submenu'>}, ["
            "<(1, {'label': <'_File'>, 'children-display': <'submenu'>}, ["
            "<(2, {'label': <'Open__now'>}, @av [])>, "
            "<(3, {'label': <'Sound'>, 'toggle-type': <'checkmark'>, 'toggle-state': <0>}, "
            "@av [])>, "
            "<(4, {'type': <'separator'>}, @av [])>])>, "
            "<(5, {'label': <'Later'>, 'enabled': <false>}, @av [])>, "
            "<(6, {'label': <'Quit Zephyn'>, 'shortcut': <[['Control', 'q']]>}, @av [])>]))");

  // Chosen in the panel: the item with the menus it was reached through, innermost first.
  const struct {
    int id;
    const char* event;
    const char* reply;
    const char* seen;  // what the owner is told, none: nothing
  } events[] = {
      {2, "clicked", "()", "chose open through file root"},
      {3, "clicked", "()", "chose sound through file root"},
      {5, "clicked", "()", nullptr},  // disabled
      {1, "clicked", "()", nullptr},  // a submenu opens, nothing is chosen
      {2, "hovered", "()", nullptr},
      {6, "clicked", "()", "chose quit through root"},
      {42, "clicked", "error: no menu item 42", nullptr},
  };
  std::size_t expected = 1;
  for (const auto& e : events) {
    EXPECT_EQ(menu("Event", g_variant_new("(isvu)", e.id, e.event, g_variant_new_int32(0), 0u)),
              e.reply)
        << e.id << " " << e.event;
    if (e.seen) {
      EXPECT_EQ(item.seen.wait(++expected).back(), e.seen) << e.id;
    }
  }
  EXPECT_EQ(item.seen.wait(expected).size(), expected);
  EXPECT_EQ(menu("AboutToShow", g_variant_new("(i)", 1)), "(false,)");
  EXPECT_EQ(
      menu("GetGroupProperties",
           g_variant_new("(@ai^as)",
                         g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, std::array{2, 5}.data(), 2,
                                                   sizeof(gint32)),
                         std::array<const char*, 2>{"label", nullptr}.data())),
      "([(2, {'label': <'Open__now'>}), (5, {'label': <'Later'>})],)");
  // The chosen check item flipped: the panel hears of a new layout.
  EXPECT_EQ(watcher.wait_for_signals(2),
            (std::vector<std::string>{"LayoutUpdated (2, 0)", "LayoutUpdated (3, 0)"}));

  // A change of the tree is announced with a new revision, and ids stay with their items.
  item.on_loop([&] { page.open->set_text("Open later"); });
  EXPECT_EQ(watcher.wait_for_signals(3).back(), "LayoutUpdated (4, 0)");
  const std::array<const char*, 3> names{"label", "toggle-state", nullptr};
  EXPECT_EQ(menu("GetLayout", g_variant_new("(ii^as)", 1, 1, names.data())),
            "(uint32 4, (1, {'label': <'_File'>}, [<(2, {'label': <'Open later'>}, @av [])>, "
            "<(3, {'label': <'Sound'>, 'toggle-state': <1>}, @av [])>, "
            "<(4, @a{sv} {}, @av [])>]))");
}

}  // namespace
}  // namespace zephyn::shell
