#include <gio/gio.h>

#include "shell/app.h"

namespace zephyn::shell {
namespace {

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kTextScaleKey = "text-scaling-factor";

// The interface settings, made once; none when the schema or its key is not installed
// (g_settings_new would abort on a missing schema).
GSettings* interface_settings() {
  static GSettings* settings = []() -> GSettings* {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return nullptr;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE);
    if (schema == nullptr) return nullptr;
    GSettings* made = nullptr;
    if (g_settings_schema_has_key(schema, kTextScaleKey))
      made = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    return made;
  }();
  return settings;
}

}  // namespace

DisplaySettings Backend::display_settings() const {
  DisplaySettings out;
  if (GSettings* settings = interface_settings())
    out.text_scaling_factor = g_settings_get_double(settings, kTextScaleKey);
  return out;
}

}  // namespace zephyn::shell
