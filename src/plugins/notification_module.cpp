/*
 * Implements the "notification" module. The constructor binds each page command to a method of a
 * shared State, which turns page options into desktop notifications, hands them to a notification
 * service and records each shown one (page id, service id, encoded options) in `active`. init
 * fills in the service, the app name, the desktop entry and the scaled program icon, then
 * subscribes to the service's click and close reports; those handlers hold only a weak pointer to
 * the State, so reports that arrive after it is gone are dropped. Clicks are forwarded as JSON to
 * every listener registered for "actionPerformed". One mutex guards all of State's containers, and
 * calls to the service and sends to listeners are made with it released.
 */
#include "plugins/notification_module.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/json.h"
#include "shell/app.h"
#include "shell/invocation_args.h"

namespace zephyn {
namespace {

using Json = nlohmann::json;
using bind::arg;
using bind::channel;
using shell::App;
using shell::Invocation;
using shell::ModuleDone;
using shell::ModuleError;
using shell::ModuleReply;

// What the page asks to show; also the record of it in listings and click reports.
struct NotificationOptions {
  // The page's own id; when it is absent, desktop_form assigns the lowest one not held by a shown
  // notification.
  std::optional<std::int32_t> id;
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> icon;
  std::optional<std::string> channel_id;
  std::optional<std::string> action_type_id;
  std::optional<std::string> group;
  std::optional<bool> silent;
  // Must be a JSON object; notify refuses anything else before showing.
  std::optional<Json> extra;
};

// These keys are the ones the page writes and the ones the encoded record carries back in
// get_active and in click reports, so renaming one changes what pages receive.
const json::RecordInfo& describe(json::Tag<NotificationOptions>) {
  static const json::RecordInfo info =
      json::record("NotificationOptions",
                   {json::field<&NotificationOptions::id>("id"),
                    json::field<&NotificationOptions::title>("title"),
                    json::field<&NotificationOptions::body>("body"),
                    json::field<&NotificationOptions::icon>("icon"),
                    json::field<&NotificationOptions::channel_id>("channelId"),
                    json::field<&NotificationOptions::action_type_id>("actionTypeId"),
                    json::field<&NotificationOptions::group>("group"),
                    json::field<&NotificationOptions::silent>("silent"),
                    json::field<&NotificationOptions::extra>("extra")},
                   {.array_form = false});
  return info;
}

struct NotificationChannel {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> sound;
  std::optional<bool> lights;
  std::optional<std::string> light_color;
  std::optional<bool> vibration;
  std::optional<std::int32_t> importance;  // 0 none ... 4 high
  std::optional<std::int32_t> visibility;
};

const json::RecordInfo& describe(json::Tag<NotificationChannel>) {
  static const json::RecordInfo info = json::record(
      "Channel",
      {json::field<&NotificationChannel::id>("id"), json::field<&NotificationChannel::name>("name"),
       json::field<&NotificationChannel::description>("description"),
       json::field<&NotificationChannel::sound>("sound"),
       json::field<&NotificationChannel::lights>("lights"),
       json::field<&NotificationChannel::light_color>("lightColor"),
       json::field<&NotificationChannel::vibration>("vibration"),
       json::field<&NotificationChannel::importance>("importance"),
       json::field<&NotificationChannel::visibility>("visibility")},
      {.array_form = false});
  return info;
}

struct NotificationAction {
  std::string id;
  std::string title;
};

const json::RecordInfo& describe(json::Tag<NotificationAction>) {
  static const json::RecordInfo info =
      json::record("Action",
                   {json::field<&NotificationAction::id>("id"),
                    json::field<&NotificationAction::title>("title")},
                   {.array_form = false});
  return info;
}

struct ActionType {
  std::string id;
  std::vector<NotificationAction> actions;
};

const json::RecordInfo& describe(json::Tag<ActionType>) {
  static const json::RecordInfo info = json::record(
      "ActionType",
      {json::field<&ActionType::id>("id"), json::field<&ActionType::actions>("actions")},
      {.array_form = false});
  return info;
}

// The identifying part of an entry of `remove_active`.
struct NotificationRef {
  std::int32_t id = 0;
};

const json::RecordInfo& describe(json::Tag<NotificationRef>) {
  static const json::RecordInfo info = json::record(
      "ActiveNotification", {json::field<&NotificationRef::id>("id")}, {.array_form = false});
  return info;
}

// A record read from the whole argument object (the channel commands).
template <class T>
Result<T, std::string> whole_args(const Invocation& inv) {
  // The whole argument object is decoded as T; a failure's text gets the command name put in front
  // of it.
  auto r = json::decode<T>(inv.args);
  if (!r) return Err(fmt::format("invalid args for command `{}`: {}", inv.command, r.error()));
  return r;
}

// The same as a declared value.
template <class T>
struct WholeArgs {
  using value_type = T;
  // Lets whole_args serve as a bound argument, turning its text into an invalid-argument error.
  static Result<T, ModuleError> take(const shell::Call& call) {
    auto r = whole_args<T>(call.inv);
    if (!r) return Err(ModuleError::invalid_argument(std::move(r).error()));
    return std::move(*r);
  }
};

// The answers that never change: showing is always allowed and nothing waits to be shown.
ModuleReply permission_granted() { return Json(true); }
// request_permission and permission_state both answer "granted" without asking anyone.
ModuleReply permission_state() { return Json("granted"); }
// Written as raw JSON text rather than built as a Json object.
ModuleReply permissions() { return shell::raw_json("{\"display\":\"granted\"}"); }
// get_pending always answers an empty array.
ModuleReply no_pending() { return Json::array(); }

// Channel importance as the service's urgency: below default is low, above it critical.
std::uint8_t urgency_of(std::int32_t importance) {
  // Example: importance 2 gives 0, 3 gives 1 and 4 gives 2; any value below 0 maps to 0 and any
  // value above 4 maps to 2.
  if (importance < 3) return 0;
  return importance == 3 ? 1 : 2;
}

}  // namespace

shell::Image notification_icon(const shell::Image& icon, std::uint32_t side) {
  // An invalid icon, or one already within side by side, is returned unchanged; otherwise the
  // longer edge is brought down to `side` and the aspect ratio is kept.
  if (!icon.valid() || (icon.width <= side && icon.height <= side)) return icon;
  // Each target pixel is the average of the source pixels it covers.
  const double scale = std::max(icon.width, icon.height) / static_cast<double>(side);
  // At least one pixel each way: a 1000 by 1 icon with side 64 has scale 15.625, so h would be 0
  // without the max.
  const auto w = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(icon.width / scale));
  const auto h = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(icon.height / scale));
  auto out = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(w) * h * 4);
  const auto& src = *icon.rgba;
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto y0 = static_cast<std::uint32_t>(y * scale);
    // y1 is at least y0 + 1, so every target pixel averages at least one source row; the min keeps
    // it inside the image.
    const auto y1 =
        std::max(y0 + 1, std::min(icon.height, static_cast<std::uint32_t>((y + 1) * scale)));
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto x0 = static_cast<std::uint32_t>(x * scale);
      const auto x1 =
          std::max(x0 + 1, std::min(icon.width, static_cast<std::uint32_t>((x + 1) * scale)));
      // 64-bit sums cannot overflow on the blocks of 255-valued bytes this loop can add up.
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t sy = y0; sy < y1; ++sy)
        for (std::uint32_t sx = x0; sx < x1; ++sx)
          for (int c = 0; c < 4; ++c)
            sum[c] += src[(static_cast<std::size_t>(sy) * icon.width + sx) * 4 + c];
      // Never zero, because both spans are at least one.
      const std::uint64_t n = static_cast<std::uint64_t>(y1 - y0) * (x1 - x0);
      for (int c = 0; c < 4; ++c)
        (*out)[(static_cast<std::size_t>(y) * w + x) * 4 + c] =
            static_cast<std::uint8_t>(sum[c] / n);
    }
  }
  // Only the pixels and the size are set on the result.
  shell::Image scaled;
  scaled.rgba = std::move(out);
  scaled.width = w;
  scaled.height = h;
  return scaled;
}

// Reached by the command table through a raw pointer and by the service's callbacks through weak
// pointers; enable_shared_from_this lets commands give show a shared pointer it can weaken.
struct NotificationModule::State : std::enable_shared_from_this<State> {
  std::shared_ptr<shell::NotificationService> service;
  std::string app_name;
  std::string desktop_entry;
  std::optional<shell::Image> icon;

  // Guards action_types, channels, active, listeners and next_listener.
  std::mutex mu;
  std::map<std::string, std::vector<NotificationAction>> action_types;
  std::vector<NotificationChannel> channels;  // in the order made
  struct Active {
    std::int32_t page_id;
    std::uint32_t service_id;
    // The JSON text of the options as shown, reused verbatim in get_active and in click reports.
    std::string record;
  };
  // Each push in show is preceded, under the same lock, by erasing that page id, so a page id
  // appears at most once.
  std::vector<Active> active;  // newest last
  struct Listener {
    std::uint64_t id;
    std::string event;
    shell::Channel channel;
  };
  std::vector<Listener> listeners;
  // Starts at 1 and only grows, so listener ids are never reused.
  std::uint64_t next_listener = 1;

  // The desktop notification for these options; its page id is set.
  shell::DesktopNotification desktop_form(NotificationOptions& o) {
    // Held for the whole build, because active, action_types and channels are all read.
    std::lock_guard lock(mu);
    if (!o.id) {
      // The lowest number no shown notification holds.
      std::int32_t id = 1;
      while (std::any_of(active.begin(), active.end(),
                         [&](const Active& a) { return a.page_id == id; }))
        ++id;
      // Written back into o, so the caller and the encoded record both see the assigned id.
      o.id = id;
    }
    shell::DesktopNotification n;
    n.app_name = app_name;
    n.desktop_entry = desktop_entry;
    n.page_id = *o.id;
    // A shown notification with the same page id is replaced by the service rather than joined by
    // a second one.
    for (const Active& a : active)
      if (a.page_id == *o.id) n.replaces_id = a.service_id;
    n.summary = o.title;
    n.body = o.body.value_or("");
    // A non-empty icon name from the page wins; otherwise the program's scaled icon goes as the
    // image, which may be none.
    if (o.icon && !o.icon->empty())
      n.icon = *o.icon;
    else
      n.image = icon;
    // The "default" action with an empty title always comes first; an unknown action type id adds
    // nothing after it.
    n.actions.emplace_back("default", "");
    if (o.action_type_id) {
      if (auto it = action_types.find(*o.action_type_id); it != action_types.end())
        for (const auto& a : it->second) n.actions.emplace_back(a.id, a.title);
    }
    // A silent notification also never takes its channel's sound below.
    n.suppress_sound = o.silent.value_or(false);
    // An unknown channel id is ignored and the urgency keeps the DesktopNotification default.
    if (o.channel_id) {
      auto c = std::find_if(channels.begin(), channels.end(),
                            [&](const NotificationChannel& c) { return c.id == *o.channel_id; });
      if (c != channels.end()) {
        if (c->importance) n.urgency = urgency_of(*c->importance);
        if (c->sound && !n.suppress_sound) n.sound_name = c->sound;
      }
    }
    // Encoded after the id is assigned, so the record always carries the id.
    n.page_record = json::encode(o);
    return n;
  }

  // Shows one notification; `done` gets null or the failure text.
  void show(NotificationOptions o, std::function<void(Result<void, std::string>)> done,
            const std::shared_ptr<State>& self) {
    shell::DesktopNotification n = desktop_form(o);
    // desktop_form has filled in o.id, so this read always finds a value.
    const std::int32_t page_id = *o.id;
    std::string record = n.page_record;
    // The service may answer after the State is gone; then nothing is recorded, but `done` still
    // runs.
    std::weak_ptr<State> weak = self;
    service->show(std::move(n), [weak, page_id, record = std::move(record),
                                 done = std::move(done)](Result<std::uint32_t, std::string> r) {
      // A failed show records nothing and passes the service's text on.
      if (!r) return done(Err(r.error()));
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->mu);
        // Drops the entry this one replaced, or one left by a concurrent show that got the same
        // id.
        std::erase_if(state->active, [&](const Active& a) { return a.page_id == page_id; });
        state->active.push_back({page_id, *r, record});
      }
      done({});
    });
  }

  // Builds the click report {"actionId":..,"notification":<record>} from the stored options; a
  // service id not in active is ignored.
  void on_action(std::uint32_t service_id, const std::string& action) {
    std::string message;
    std::vector<Listener> to;
    {
      std::lock_guard lock(mu);
      auto it = std::find_if(active.begin(), active.end(),
                             [&](const Active& a) { return a.service_id == service_id; });
      if (it == active.end()) return;
      message = "{\"actionId\":" + shell::write_json(Json(action)) +
                ",\"notification\":" + it->record + "}";
      // Matching listeners are copied so the sends below run without holding mu.
      for (const Listener& l : listeners)
        if (l.event == "actionPerformed") to.push_back(l);
    }
    const Json payload = shell::raw_json(message);
    std::vector<std::uint64_t> gone;
    for (const Listener& l : to)
      if (!l.channel.send(payload)) gone.push_back(l.id);
    if (gone.empty()) return;
    // A listener whose page went away is dropped.
    std::lock_guard lock(mu);
    std::erase_if(listeners, [&](const Listener& l) {
      return std::find(gone.begin(), gone.end(), l.id) != gone.end();
    });
  }

  // After this a click report for that notification is ignored, and get_active no longer lists it.
  void on_closed(std::uint32_t service_id) {
    std::lock_guard lock(mu);
    std::erase_if(active, [&](const Active& a) { return a.service_id == service_id; });
  }

  // Closes the shown notifications of these page ids (every one when none are given).
  void close(const std::optional<std::vector<std::int32_t>>& ids) {
    // Entries leave active at once, before the service confirms; its later close report then finds
    // nothing to erase.
    std::vector<std::uint32_t> closing;
    {
      std::lock_guard lock(mu);
      std::erase_if(active, [&](const Active& a) {
        // An absent list closes all; an empty list closes none.
        const bool hit = !ids || std::find(ids->begin(), ids->end(), a.page_id) != ids->end();
        if (hit) closing.push_back(a.service_id);
        return hit;
      });
    }
    // Service calls are made after the lock is released.
    for (std::uint32_t id : closing) service->close(id);
  }

  // The commands. `notify` and `show` answer once the notification is shown.
  void notify(NotificationOptions o, shell::Call& call) {
    const Invocation& inv = call.inv;
    // Both "notify" and "show" come here, and a non-object `extra` is refused before anything is
    // shown.
    if (o.extra && !o.extra->is_object()) {
      return (void)shell::send_reply(
          inv.responder, ModuleReply(Err(ModuleError::invalid_argument(fmt::format(
                             "invalid args `options` for command `{}`: `extra` must be an object",
                             inv.command)))));
    }
    show(
        std::move(o),
        [responder = inv.responder](Result<void, std::string> r) { responder.finish(r); },
        shared_from_this());
  }

  // Answered once every one is shown, with the first failure if there was one.
  void batch(std::vector<NotificationOptions> list, shell::Call& call) {
    // An empty list is answered at once, since no show callback would ever run.
    if (list.empty()) return (void)call.inv.responder.resolve(nullptr);
    struct Batch {
      std::mutex mu;
      // Counts the shows still outstanding; the callback that brings it to zero sends the answer.
      std::size_t left;
      std::optional<std::string> failure;
      shell::Responder responder;
    };
    auto b = std::make_shared<Batch>();
    b->left = list.size();
    b->responder = call.inv.responder;
    for (auto& o : list) {
      show(
          std::move(o),
          [b](Result<void, std::string> r) {
            std::lock_guard lock(b->mu);
            // Only the first failure is kept; later ones are dropped.
            if (!r && !b->failure) b->failure = r.error();
            if (--b->left > 0) return;
            if (b->failure)
              b->responder.reject(*b->failure);
            else
              b->responder.resolve(nullptr);
          },
          shared_from_this());
    }
  }

  // Joins the stored records into one JSON array text, oldest first.
  ModuleReply get_active() {
    std::string out = "[";
    {
      std::lock_guard lock(mu);
      for (const auto& a : active) {
        // A comma goes before every record but the first.
        if (out.size() > 1) out += ',';
        out += a.record;
      }
    }
    out += ']';
    return shell::raw_json(std::move(out));
  }

  // Only the id of each entry is used; an absent list closes every shown notification.
  ModuleDone remove_active(std::optional<std::vector<NotificationRef>> refs) {
    std::optional<std::vector<std::int32_t>> ids;
    if (refs) {
      ids.emplace();
      for (const auto& r : *refs) ids->push_back(r.id);
    }
    close(ids);
    return {};
  }

  // The same as remove_active, with the page ids given directly.
  ModuleDone cancel(std::optional<std::vector<std::int32_t>> ids) {
    close(ids);
    return {};
  }

  ModuleDone register_action_types(std::vector<ActionType> types) {
    std::lock_guard lock(mu);
    // Registering an id again replaces its actions; only notifications built afterwards see the
    // change.
    for (auto& t : types) action_types[t.id] = std::move(t.actions);
    return {};
  }

  ModuleReply register_listener(std::string event, shell::Channel handler) {
    std::lock_guard lock(mu);
    const std::uint64_t id = next_listener++;
    listeners.push_back({id, std::move(event), std::move(handler)});
    // The listener id is the page's answer.
    return Json(id);
  }

  // Made again under the same id: the new one takes the old one's place.
  ModuleDone create_channel(NotificationChannel channel) {
    std::lock_guard lock(mu);
    auto it = std::find_if(channels.begin(), channels.end(),
                           [&](const NotificationChannel& c) { return c.id == channel.id; });
    // A replaced channel keeps its place in the creation order.
    if (it != channels.end())
      *it = std::move(channel);
    else
      channels.push_back(std::move(channel));
    return {};
  }

  ModuleDone delete_channel(std::string id) {
    std::lock_guard lock(mu);
    // Deleting an unknown id does nothing; notifications already shown keep the urgency and sound
    // they took.
    std::erase_if(channels, [&](const NotificationChannel& c) { return c.id == id; });
    return {};
  }

  ModuleReply list_channels() {
    std::lock_guard lock(mu);
    // Encoded in creation order.
    return shell::raw_json(json::encode(channels));
  }
};

// A null service is looked up from the back end in init.
NotificationModule::NotificationModule(std::shared_ptr<shell::NotificationService> service)
    : state_(std::make_shared<State>()) {
  state_->service = std::move(service);
  State* state = state_.get();  // lives as long as the table
  // "notify" and "show" share the same "options" binding and the same method.
  const auto options = arg<NotificationOptions, "options">;
  commands_.on<&State::notify>("notify", state, options)
      .on<&State::notify>("show", state, options)
      .on<&permission_granted>("is_permission_granted")
      .on<&permission_state>("request_permission")
      .on<&permission_state>("permission_state")
      .on<&permissions>("check_permissions")
      .on<&no_pending>("get_pending")
      .on<&State::batch>("batch", state, arg<std::vector<NotificationOptions>, "notifications">)
      .on<&State::get_active>("get_active", state)
      .on<&State::remove_active>("remove_active", state,
                                 arg<std::optional<std::vector<NotificationRef>>, "notifications">)
      .on<&State::cancel>("cancel", state,
                          arg<std::optional<std::vector<std::int32_t>>, "notifications">)
      .on<&State::register_action_types>("register_action_types", state,
                                         arg<std::vector<ActionType>, "types">)
      .on<&State::register_listener>("register_listener", state, arg<std::string, "event">,
                                     channel<"handler">)
      .on<&State::create_channel>("create_channel", state, WholeArgs<NotificationChannel>{})
      .on<&State::delete_channel>("delete_channel", state, arg<std::string, "id">)
      .on<&State::list_channels>("list_channels", state);
}

NotificationModule::~NotificationModule() {
  // Empty handlers stop the service from calling in; there is no service to tell when none was
  // given and init never ran.
  if (state_->service) state_->service->subscribe({});
}

Result<void, std::string> NotificationModule::init(shell::ModuleContext& ctx) {
  App& app = ctx.app();
  // A service given to the constructor takes precedence over the back end's.
  if (!state_->service) state_->service = app.backend().notifications();
  // Every back end has a notification service; one without it is a fault of the build.
  if (!state_->service)
    return Err(std::string("notification needs a back end with a notification service"));
  state_->app_name = app.info().name;
  state_->desktop_entry = app.info().identifier;
  // Scaled to at most 64 pixels each way, the default side.
  if (auto icon = app.default_window_icon(); icon && icon->valid())
    state_->icon = notification_icon(*icon);
  if (state_->service) {
    std::weak_ptr<State> weak = state_;
    // Both handlers hold weak pointers, so a report after the State is gone is dropped.
    state_->service->subscribe({[weak](std::uint32_t id, const std::string& action) {
                                  if (auto state = weak.lock()) state->on_action(id, action);
                                },
                                [weak](std::uint32_t id, shell::NotificationCloseReason) {
                                  if (auto state = weak.lock()) state->on_closed(id);
                                }});
  }
  return {};
}

void NotificationModule::invoke(App& app, Invocation& inv, std::string_view command) {
  // Every command goes through the table bound in the constructor.
  commands_.invoke(app, inv, command);
}

}  // namespace zephyn
