#include "shell/display_settings.h"

#include <gio/gio.h>

#include "shell/app.h"

namespace zephyn::shell {
namespace {

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kTextScaleKey = "text-scaling-factor";

// The interface settings in `store`; none when the schema or its key is not installed
// (g_settings_new would abort on a missing schema).
GSettings* interface_settings(GSettingsBackend* store) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE);
  if (schema == nullptr) return nullptr;
  GSettings* made = nullptr;
  if (g_settings_schema_has_key(schema, kTextScaleKey))
    made = g_settings_new_full(schema, store, nullptr);
  g_settings_schema_unref(schema);
  return made;
}

}  // namespace

TextScaleWatch::TextScaleWatch(GSettingsBackend* store) {
  context_ = g_main_context_new();
  // Made with the loop's context as the thread's default, so that GSettings delivers its
  // change signal there.
  g_main_context_push_thread_default(context_);
  settings_ = interface_settings(store);
  g_main_context_pop_thread_default(context_);
  if (settings_ == nullptr) return;
  // Connected before the first read: a change in between is then not lost.
  g_signal_connect(settings_, "changed::text-scaling-factor", G_CALLBACK(on_changed), this);
  value_ = g_settings_get_double(settings_, kTextScaleKey);
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([loop = loop_, context = context_] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
}

TextScaleWatch::~TextScaleWatch() {
  if (thread_.joinable()) {
    // Through the loop's own context: a quit that came before the loop started would be lost.
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  if (settings_ != nullptr) {
    g_signal_handlers_disconnect_by_data(settings_, this);
    g_object_unref(settings_);
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void TextScaleWatch::on_changed(GSettings* settings, const char* key, void* data) {
  auto* self = static_cast<TextScaleWatch*>(data);
  const double value = g_settings_get_double(settings, key);
  {
    std::lock_guard lock(self->mu_);
    self->value_ = value;
    ++self->changes_;
  }
  self->changed_.notify_all();
}

std::optional<double> TextScaleWatch::value() const {
  std::lock_guard lock(mu_);
  return value_;
}

std::uint64_t TextScaleWatch::changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

void TextScaleWatch::wait_for_change(std::uint64_t seen) const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return changes_ > seen; });
}

DisplaySettings Backend::display_settings() const {
  // One watch for the process, started by the first call, left running to the end: the
  // settings are the user's, the same for every application object.
  static TextScaleWatch* const watch = new TextScaleWatch();
  DisplaySettings out;
  out.text_scaling_factor = watch->value();
  return out;
}

}  // namespace zephyn::shell
