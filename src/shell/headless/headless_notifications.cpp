/*
 * Records each notification shown in a vector, oldest first, and lets a driver list them and click
 * them. Ids come from a counter starting at 1, except that a replacement keeps the replaced id.
 * Signal callbacks are copied under the mutex and always called after it is released, so a handler
 * may call back into this object.
 */
#include "shell/headless/headless_notifications.h"

#include <fmt/format.h>

#include <algorithm>

#include "shell/ipc.h"

namespace zephyn::shell {

void HeadlessNotifications::show(DesktopNotification n, Shown done) {
  std::uint32_t id;
  {
    std::lock_guard lock(mu_);
    // A replaced notification keeps its id and moves to the end, as the newest.
    auto old = std::find_if(shown_.begin(), shown_.end(), [&](const Entry& e) {
      // A replaces_id of 0 never replaces, nor is a closed entry replaced. With ids 1 and 2 shown,
      // replacing 1 gives the order 2, 1.
      return n.replaces_id != 0 && e.id == n.replaces_id && !e.closed;
    });
    if (old != shown_.end()) {
      id = old->id;
      shown_.erase(old);
    } else {
      id = next_id_++;
    }
    shown_.push_back({id, std::move(n)});
  }
  // Called after the lock is released.
  done(id);
}

void HeadlessNotifications::close(std::uint32_t id) {
  NotificationSignals signals;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(shown_.begin(), shown_.end(),
                           [&](const Entry& e) { return e.id == id && !e.closed; });
    // An unknown or already closed id raises no signal.
    if (it == shown_.end()) return;
    it->closed = true;
    signals = signals_;
  }
  if (signals.closed) signals.closed(id, NotificationCloseReason::Closed);
}

void HeadlessNotifications::subscribe(NotificationSignals signals) {
  std::lock_guard lock(mu_);
  signals_ = std::move(signals);
}

std::optional<ControlReply> HeadlessNotifications::control(App&, std::string_view name,
                                                           const nlohmann::json& request) {
  if (name == "notifications") {
    std::lock_guard lock(mu_);
    std::string out = "[";
    for (const Entry& e : shown_) {
      if (out.size() > 1) out += ',';
      // Each page_record is spliced in as raw JSON text. A closed one gets its field by dropping
      // the last brace: {"x":1} becomes {"x":1,"closed":true}.
      out += e.n.page_record;
      if (e.closed && out.back() == '}') {
        out.pop_back();
        out += ",\"closed\":true}";
      }
    }
    out += ']';
    return ControlReply(raw_json(std::move(out)));
  }
  if (name == "notification_action") {
    const nlohmann::json& page_id = control_target(request, "notification");
    if (!page_id.is_number_integer())
      return ControlReply(Err(std::string("`notification` must be the notification's id")));
    auto action = request.find("action");
    if (action != request.end() && !action->is_string())
      return ControlReply(Err(std::string("`action` must be a string")));
    // With no `action` key the click is on the notification itself.
    const std::string key = action == request.end() ? "default" : action->get<std::string>();
    std::uint32_t id = 0;
    NotificationSignals signals;
    {
      std::lock_guard lock(mu_);
      // The newest shown one of that id.
      for (auto it = shown_.rbegin(); it != shown_.rend(); ++it) {
        if (!it->closed && it->n.page_id == page_id.get<std::int64_t>()) {
          id = it->id;
          it->closed = true;
          break;
        }
      }
      signals = signals_;
    }
    // Ids start at 1, so 0 here means no open notification matched.
    if (id == 0)
      return ControlReply(Err(fmt::format("no notification {} is shown", page_id.dump())));
    // The click is reported before the close, which is given as dismissed.
    if (signals.action_invoked) signals.action_invoked(id, key);
    if (signals.closed) signals.closed(id, NotificationCloseReason::Dismissed);
    return ControlReply(nullptr);
  }
  return std::nullopt;
}

}  // namespace zephyn::shell
