// Notifications on the headless back end: each one shown is recorded, and a driver clicks
// them through control requests.
#pragma once

#include <mutex>
#include <vector>

#include "shell/headless/headless_controls.h"
#include "shell/notifications.h"

namespace zephyn::shell {

class HeadlessNotifications : public NotificationService, public HeadlessControls {
 public:
  void show(DesktopNotification n, Shown done) override;
  void close(std::uint32_t id) override;
  void subscribe(NotificationSignals signals) override;

  // {"control":"notifications"}: every notification shown, oldest first, each as the page's
  // listing writes it, a closed one with "closed":true added.
  // {"control":"notification_action","id":<page id>,"action":"<key>"}: a click on that action
  // ("default": on the notification itself); the notification then closes, as on a desktop.
  std::optional<ControlReply> control(App& app, std::string_view name,
                                      const nlohmann::json& request) override;

 private:
  struct Entry {
    std::uint32_t id;
    DesktopNotification n;
    bool closed = false;
  };
  std::mutex mu_;
  std::vector<Entry> shown_;
  std::uint32_t next_id_ = 1;
  NotificationSignals signals_;
};

}  // namespace zephyn::shell
