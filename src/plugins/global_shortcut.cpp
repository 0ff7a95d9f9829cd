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

constexpr std::string_view kNoDisplay = "global shortcuts need an X11 display";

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
      owned_pages_.erase(webview);
      grabber = grabber_;
    }
    if (grabber)
      for (const auto& a : gone) grabber->ungrab(a);
  }

  void register_shortcuts(App& app, Invocation& inv);
  void unregister(const std::vector<Accelerator>& accelerators);
  void unregister_all();
  bool is_registered(const Accelerator& a) {
    std::lock_guard lock(mu_);
    return by_key_.contains(a.canonical());
  }

 private:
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
      grabber_ = app.backend().global_shortcuts();
      if (grabber_) {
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

std::string refusal(const GrabFailure& failure, std::string_view text, const Accelerator& a) {
  switch (failure.kind) {
    case GrabFailure::Kind::Taken:
      return fmt::format("shortcut \"{}\" is taken by another program", text);
    case GrabFailure::Kind::NoKey:
      return shell::invalid_shortcut_text(
          text, fmt::format("no key of this keyboard types \"{}\"", a.key));
    case GrabFailure::Kind::NoDisplay:
      break;
  }
  return std::string(kNoDisplay);
}

// The shortcuts of the argument `key` (a list of texts), parsed.
Result<std::vector<std::pair<std::string, Accelerator>>, std::string> shortcuts_arg(
    const Invocation& inv, std::string_view key) {
  auto texts = inv.arg<std::vector<std::string>>(key);
  if (!texts) return Err(texts.error());
  std::vector<std::pair<std::string, Accelerator>> out;
  for (auto& text : *texts) {
    auto a = shell::parse_accelerator(text);
    if (!a) return Err(shell::invalid_shortcut_text(text, a.error()));
    out.emplace_back(std::move(text), std::move(*a));
  }
  return out;
}

void Registry::register_shortcuts(App& app, Invocation& inv) {
  auto shortcuts = shortcuts_arg(inv, "shortcuts");
  if (!shortcuts) return (void)inv.responder.reject(shortcuts.error());
  auto channel = inv.channel("handler");
  if (!channel) return (void)inv.responder.reject(channel.error());
  auto grabber = this->grabber(app);
  if (!grabber) return (void)inv.responder.reject(std::string(kNoDisplay));

  std::unique_lock lock(mu_);
  std::set<std::string> seen;
  for (const auto& [text, a] : *shortcuts) {
    if (by_key_.contains(a.canonical()) || !seen.insert(a.canonical()).second)
      return (void)inv.responder.reject(fmt::format("shortcut \"{}\" is already registered", text));
  }
  // All or nothing: a refusal gives back what this call took before it.
  std::vector<const Accelerator*> taken;
  for (const auto& [text, a] : *shortcuts) {
    if (auto grabbed = grabber->grab(a); !grabbed) {
      for (const auto* t : taken) grabber->ungrab(*t);
      return (void)inv.responder.reject(refusal(grabbed.error(), text, a));
    }
    taken.push_back(&a);
  }
  for (auto& [text, a] : *shortcuts) {
    std::string key = a.canonical();
    by_key_.emplace(std::move(key), Registration{std::move(text), next_id_++, std::move(a),
                                                 *channel, inv.webview_label});
  }
  const bool first_of_page = owned_pages_.insert(inv.webview_label).second;
  lock.unlock();
  // Outside the lock: a table already closed closes what it is given at once.
  if (first_of_page) {
    app.resources(inv.webview_label)
        .add(std::make_shared<PageShortcuts>(PageShortcuts{weak_from_this(), inv.webview_label}));
  }
  inv.responder.resolve(nullptr);
}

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

void Registry::unregister_all() {
  std::vector<Accelerator> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, r] : by_key_) all.push_back(r.accelerator);
  }
  unregister(all);
}

}  // namespace

std::unique_ptr<shell::Module> global_shortcut_module() {
  auto m = std::make_unique<shell::TableModule>("global-shortcut");
  auto registry = std::make_shared<Registry>();
  auto on_register = [registry](App& app, Invocation& inv) {
    registry->register_shortcuts(app, inv);
  };
  m->on("register", on_register)
      .on("register_all", on_register)
      .on("unregister",
          [registry](App&, Invocation& inv) {
            auto shortcuts = shortcuts_arg(inv, "shortcuts");
            if (!shortcuts) return (void)inv.responder.reject(shortcuts.error());
            std::vector<Accelerator> accelerators;
            for (auto& [text, a] : *shortcuts) accelerators.push_back(std::move(a));
            registry->unregister(accelerators);
            inv.responder.resolve(nullptr);
          })
      .on("unregister_all",
          [registry](App&, Invocation& inv) {
            registry->unregister_all();
            inv.responder.resolve(nullptr);
          })
      .on("is_registered", [registry](App&, Invocation& inv) {
        auto text = inv.arg<std::string>("shortcut");
        if (!text) return (void)inv.responder.reject(text.error());
        auto a = shell::parse_accelerator(*text);
        if (!a) return (void)inv.responder.reject(shell::invalid_shortcut_text(*text, a.error()));
        inv.responder.resolve(registry->is_registered(*a));
      });
  return m;
}

}  // namespace zephyn
