// The user's text scale (GSettings `org.gnome.desktop.interface` `text-scaling-factor`), read
// once and then followed through the settings' change signal, so that a reader takes a copy
// instead of going through GSettings (which builds and checks GVariants on every read).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

struct _GMainContext;
struct _GMainLoop;
struct _GSettings;
struct _GSettingsBackend;

namespace zephyn::shell {

class TextScaleWatch {
 public:
  // Reads from `store`, or from the default settings store when it is null. The change
  // signal is delivered by a GLib loop on a thread of its own: the headless program has no
  // GLib loop, and the GTK one's main thread may be busy when a change comes.
  explicit TextScaleWatch(_GSettingsBackend* store = nullptr);
  ~TextScaleWatch();
  TextScaleWatch(const TextScaleWatch&) = delete;
  TextScaleWatch& operator=(const TextScaleWatch&) = delete;

  // The value last read; none when the schema or its key is not installed.
  std::optional<double> value() const;
  // How many changes have been taken in; wait_for_change() blocks until there are more than
  // `seen` (for tests: they wait for the change instead of for some time).
  std::uint64_t changes() const;
  void wait_for_change(std::uint64_t seen) const;

 private:
  static void on_changed(_GSettings* settings, const char* key, void* self);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::optional<double> value_;
  std::uint64_t changes_ = 0;

  _GMainContext* context_ = nullptr;
  _GMainLoop* loop_ = nullptr;
  _GSettings* settings_ = nullptr;
  std::thread thread_;
};

}  // namespace zephyn::shell
