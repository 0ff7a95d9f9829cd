/*
 * Lets pages take desktop-wide key combinations and hear their presses. One Registry, shared by
 * every command of the module, maps each accelerator's canonical text to its registration, so a
 * combination has at most one owner across all pages. The first registration fetches the back
 * end's grabber and routes its presses to deliver, which sends a ShortcutEvent on the registering
 * page's channel. A page's first registration also adds a PageShortcuts to that page's resource
 * table, whose close gives back every combination the page holds. register_shortcuts grabs with
 * the lock held, while the unregistering paths ungrab only after releasing it.
 */
#include "plugins/global_shortcut.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "shell/accelerator.h"
#include "shell/app.h"
#include "shell/core_modules.h"
#include "shell/global_shortcuts.h"
#include "shell/invocation_args.h"

namespace zephyn {

// What the page's channel gets for each press and release.
struct ShortcutEvent {
  std::string shortcut;  // as the page registered it
  // Taken from next_id_ at registration, so the first shortcut ever registered gets 1.
  std::uint32_t id = 0;
  std::string state;  // "Pressed", "Released"
};
const json::RecordInfo& describe(json::Tag<ShortcutEvent>) {
  static const json::RecordInfo info =
      json::record("ShortcutEvent", {json::field<&ShortcutEvent::shortcut>("shortcut"),
                                     json::field<&ShortcutEvent::id>("id"),
                                     json::field<&ShortcutEvent::state>("state")});
  return info;
}

namespace {

using shell::Accelerator;
using shell::App;
using shell::GlobalShortcuts;
using shell::GrabFailure;
using shell::Invocation;
using shell::ModuleDone;
using shell::ModuleError;
using shell::ModuleReply;

// Shortcuts as the page wrote them, each with its parsed accelerator.
using Shortcuts = std::vector<std::pair<std::string, Accelerator>>;

constexpr std::string_view kNoDisplay = "global shortcuts need an X11 display";

// One combination's owner: the page's text and id for events, the accelerator kept for ungrabbing,
// the channel events go to, and the webview label drop_page matches on.
struct Registration {
  std::string text;
  std::uint32_t id = 0;
  Accelerator accelerator;
  shell::Channel channel;
  std::string webview;
};

// The shortcuts of every page, by their canonical form: one combination has one owner.
class Registry : public std::enable_shared_from_this<Registry> {
 public:
  // The combinations `webview` registered, given back (its page is gone).
  void drop_page(const std::string& webview) {
    // Accelerators are collected under the lock and ungrabbed after it is released, so the grabber
    // is never called here with mu_ held.
    std::vector<Accelerator> gone;
    std::shared_ptr<GlobalShortcuts> grabber;
    {
      std::lock_guard lock(mu_);
      for (auto it = by_key_.begin(); it != by_key_.end();) {
        if (it->second.webview != webview) {
          ++it;
          continue;
        }
        gone.push_back(it->second.accelerator);
        it = by_key_.erase(it);
      }
      // Forgetting the page lets a later registration under the same label add a fresh
      // PageShortcuts to the new table.
      owned_pages_.erase(webview);
      grabber = grabber_;
    }
    if (grabber)
      for (const auto& a : gone) grabber->ungrab(a);
  }

  ModuleDone register_shortcuts(Shortcuts shortcuts, shell::Channel handler, shell::Call& call);
  void unregister(const std::vector<Accelerator>& accelerators);
  void unregister_all();
  bool is_registered(const Accelerator& a) {
    std::lock_guard lock(mu_);
    return by_key_.contains(a.canonical());
  }

 private:
  // Text, id and channel are copied out under the lock and the send happens after it. A press for
  // a combination unregistered in the meantime finds no entry and is dropped.
  void deliver(const Accelerator& a, shell::ShortcutState state) {
    ShortcutEvent event;
    shell::Channel channel;
    {
      std::lock_guard lock(mu_);
      auto it = by_key_.find(a.canonical());
      if (it == by_key_.end()) return;
      event.shortcut = it->second.text;
      event.id = it->second.id;
      channel = it->second.channel;
    }
    event.state = state == shell::ShortcutState::Pressed ? "Pressed" : "Released";
    channel.send(shell::raw_json(json::encode(event)));
  }

  // The back end's grabber, its presses routed here from the first registration on.
  std::shared_ptr<GlobalShortcuts> grabber(App& app) {
    std::lock_guard lock(mu_);
    if (!grabber_) {
      // The back end may give no grabber; grabber_ then stays null and the next registration asks
      // again.
      grabber_ = app.backend().global_shortcuts();
      if (grabber_) {
        // The handler holds only a weak pointer, so the grabber does not keep the Registry alive.
        // Presses arriving after the Registry is gone are dropped.
        grabber_->set_handler([weak = weak_from_this()](const Accelerator& a, auto state) {
          if (auto self = weak.lock()) self->deliver(a, state);
        });
      }
    }
    return grabber_;
  }

  std::mutex mu_;
  std::shared_ptr<GlobalShortcuts> grabber_;
  std::map<std::string, Registration> by_key_;
  // Counts up across all pages and is never reset by unregistering, so ids are not reused.
  std::uint32_t next_id_ = 1;
  std::set<std::string> owned_pages_;  // webviews whose table holds their PageShortcuts
};

// Held in a page's resource table (no id given to the page): when the webview goes, so do the
// combinations it took, and a page made again under that label can take them anew.
struct PageShortcuts {
  std::weak_ptr<Registry> registry;
  std::string webview;
  void close() {
    if (auto r = registry.lock()) r->drop_page(webview);
  }
};

// Taken maps to forbidden, NoKey to an invalid argument naming the key, and NoDisplay, or a kind
// outside the switch, to unavailable.
ModuleError refusal(const GrabFailure& failure, std::string_view text, const Accelerator& a) {
  switch (failure.kind) {
    case GrabFailure::Kind::Taken:
      return ModuleError::forbidden(
          fmt::format("shortcut \"{}\" is taken by another program", text));
    case GrabFailure::Kind::NoKey:
      return ModuleError::invalid_argument(shell::invalid_shortcut_text(
          text, fmt::format("no key of this keyboard types \"{}\"", a.key)));
    case GrabFailure::Kind::NoDisplay:
      break;
  }
  return ModuleError::unavailable(std::string(kNoDisplay));
}

// The shortcuts of the argument "shortcuts" (a list of texts), parsed.
struct ShortcutsSpec {
  using value_type = Shortcuts;
  // Parsing stops at the first bad text, so one invalid shortcut refuses the whole list before
  // anything is grabbed.
  static Result<Shortcuts, ModuleError> take(const shell::Call& call) {
    auto texts = call.inv.arg<std::vector<std::string>>("shortcuts");
    if (!texts) return Err(ModuleError::invalid_argument(std::move(texts).error()));
    Shortcuts out;
    for (auto& text : *texts) {
      auto a = shell::parse_accelerator(text);
      if (!a)
        return Err(ModuleError::invalid_argument(shell::invalid_shortcut_text(text, a.error())));
      out.emplace_back(std::move(text), std::move(*a));
    }
    return out;
  }
};

ModuleDone Registry::register_shortcuts(Shortcuts shortcuts, shell::Channel handler,
                                        shell::Call& call) {
  App& app = call.app;
  const Invocation& inv = call.inv;
  // Fetched before mu_ is taken, because grabber() locks mu_ itself and std::mutex cannot be
  // locked twice by one thread.
  auto grabber = this->grabber(app);
  if (!grabber) return Err(ModuleError::unavailable(std::string(kNoDisplay)));

  std::unique_lock lock(mu_);
  std::set<std::string> seen;
  for (const auto& [text, a] : shortcuts) {
    // Both checks run before any grab. A combination already held by any page, or the same
    // canonical form twice in this list, refuses the call with nothing grabbed.
    if (by_key_.contains(a.canonical()) || !seen.insert(a.canonical()).second)
      return Err(ModuleError::failed(fmt::format("shortcut \"{}\" is already registered", text)));
  }
  // All or nothing: a refusal gives back what this call took before it.
  std::vector<const Accelerator*> taken;
  for (const auto& [text, a] : shortcuts) {
    // Grabs happen with mu_ held. The pointers in taken point into shortcuts, which stays
    // unchanged until the loop below, so they are still valid for the ungrabs.
    if (auto grabbed = grabber->grab(a); !grabbed) {
      for (const auto* t : taken) grabber->ungrab(*t);
      return Err(refusal(grabbed.error(), text, a));
    }
    taken.push_back(&a);
  }
  // The accelerators are moved only after every grab has succeeded. Ids are given out in list
  // order, so three new shortcuts after id 4 get 5, 6 and 7.
  for (auto& [text, a] : shortcuts) {
    std::string key = a.canonical();
    by_key_.emplace(std::move(key), Registration{std::move(text), next_id_++, std::move(a), handler,
                                                 inv.webview_label});
  }
  // insert reports true only the first time this label registers, so each page's table gets one
  // PageShortcuts.
  const bool first_of_page = owned_pages_.insert(inv.webview_label).second;
  lock.unlock();
  // Outside the lock: a table already closed closes what it is given at once.
  if (first_of_page) {
    app.resources(inv.webview_label)
        .add(std::make_shared<PageShortcuts>(PageShortcuts{weak_from_this(), inv.webview_label}));
  }
  return {};
}

// Combinations no page holds are skipped silently; only the ones actually erased are ungrabbed.
void Registry::unregister(const std::vector<Accelerator>& accelerators) {
  std::vector<Accelerator> gone;
  std::shared_ptr<GlobalShortcuts> grabber;
  {
    std::lock_guard lock(mu_);
    for (const auto& a : accelerators) {
      if (by_key_.erase(a.canonical())) gone.push_back(a);
    }
    grabber = grabber_;
  }
  if (grabber)
    for (const auto& a : gone) grabber->ungrab(a);
}

// Copies the accelerators under one lock, then takes it again in unregister. A registration made
// between the two locks is not included.
void Registry::unregister_all() {
  std::vector<Accelerator> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, r] : by_key_) all.push_back(r.accelerator);
  }
  unregister(all);
}

ModuleDone register_shortcuts(std::shared_ptr<Registry> registry, Shortcuts shortcuts,
                              shell::Channel handler, shell::Call& call) {
  return registry->register_shortcuts(std::move(shortcuts), std::move(handler), call);
}

ModuleDone unregister(std::shared_ptr<Registry> registry, Shortcuts shortcuts) {
  std::vector<Accelerator> accelerators;
  // Only the parsed accelerators are needed; the page's texts are dropped.
  for (auto& [text, a] : shortcuts) accelerators.push_back(std::move(a));
  registry->unregister(accelerators);
  return {};
}

ModuleDone unregister_all(std::shared_ptr<Registry> registry) {
  registry->unregister_all();
  return {};
}

ModuleReply is_registered(std::shared_ptr<Registry> registry, std::string text) {
  auto a = shell::parse_accelerator(text);
  // A bad text is refused as an invalid argument; otherwise the reply is whether any page holds
  // the combination.
  if (!a) return Err(ModuleError::invalid_argument(shell::invalid_shortcut_text(text, a.error())));
  return nlohmann::json(registry->is_registered(*a));
}

}  // namespace

// register and register_all run the same function. bind::given passes the one shared Registry to
// every command.
std::unique_ptr<shell::Module> global_shortcut_module() {
  auto m = std::make_unique<shell::TableModule>("global-shortcut");
  const auto registry = bind::given(std::make_shared<Registry>());
  m->on<&register_shortcuts>("register", registry, ShortcutsSpec{}, bind::channel<"handler">)
      .on<&register_shortcuts>("register_all", registry, ShortcutsSpec{}, bind::channel<"handler">)
      .on<&unregister>("unregister", registry, ShortcutsSpec{})
      .on<&unregister_all>("unregister_all", registry)
      .on<&is_registered>("is_registered", registry, bind::arg<std::string, "shortcut">);
  return m;
}

}  // namespace zephyn
