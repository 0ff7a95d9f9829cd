// Desktop notifications: what the "notification" module asks the back end to show, and the
// clicks and closings the desktop reports back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "shell/geometry.h"

namespace zephyn::shell {

// One notification as the desktop's notification service takes it.
struct DesktopNotification {
  std::string app_name;
  std::uint32_t replaces_id = 0;  // the service's id of a notification to replace, 0: none
  std::string summary;
  std::string body;
  std::string icon;            // an icon name or file; empty: `image` stands for the program
  std::optional<Image> image;  // the program's icon, sent as pixels
  std::string desktop_entry;   // the program's desktop entry name
  // Action keys and their labels; the key "default" is the click on the notification itself.
  std::vector<std::pair<std::string, std::string>> actions;
  std::optional<std::uint8_t> urgency;  // 0 low, 1 normal, 2 critical
  std::optional<std::string> sound_name;
  bool suppress_sound = false;
  // What the page asked for, as the reply to its listing writes it: a back end that records
  // notifications shows this.
  std::string page_record;
  std::int64_t page_id = 0;
};

// Why the service closed a notification.
enum class NotificationCloseReason : std::uint32_t {
  Expired = 1,
  Dismissed = 2,
  Closed = 3,  // by a CloseNotification call
  Undefined = 4,
};

// Where the service's reports go; called on any thread.
struct NotificationSignals {
  std::function<void(std::uint32_t id, const std::string& action)> action_invoked;
  std::function<void(std::uint32_t id, NotificationCloseReason reason)> closed;
};

class NotificationService {
 public:
  virtual ~NotificationService() = default;

  // The service's id of the notification shown, or the text of why it was not.
  using Shown = std::function<void(Result<std::uint32_t, std::string>)>;

  // Asks the service to show `n`. Never waits: `done` runs later, on any thread, within two
  // seconds even when no service answers.
  virtual void show(DesktopNotification n, Shown done) = 0;
  // Asks the service to close a notification it showed; its closing is reported as usual.
  virtual void close(std::uint32_t id) = 0;
  // Replaces where the reports go.
  virtual void subscribe(NotificationSignals signals) = 0;
};

}  // namespace zephyn::shell
