// The text scale is read once and then kept by the settings' change signal: a change made in
// the settings store must reach the next reading.
#define G_SETTINGS_ENABLE_BACKEND
#include "shell/display_settings.h"

#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

namespace zephyn::shell {
namespace {

constexpr const char* kSchema = "org.gnome.desktop.interface";

bool schema_installed() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
  if (schema == nullptr) return false;
  g_settings_schema_unref(schema);
  return true;
}

TEST(TextScaleWatch, KeepsUpWithEachChangeOfTheStore) {
  if (!schema_installed()) GTEST_SKIP() << "gsettings-desktop-schemas is not installed";
  GSettingsBackend* store = g_memory_settings_backend_new();
  GSettings* writer = g_settings_new_with_backend(kSchema, store);
  {
    TextScaleWatch watch(store);
    EXPECT_EQ(watch.value(), std::optional<double>(1.0)) << "the schema's default";
    // Back to a value seen before, too: nothing may be kept but the last change.
    for (const double v : {1.25, 0.8, 1.25, 1.0}) {
      const auto seen = watch.changes();
      g_settings_set_double(writer, "text-scaling-factor", v);
      watch.wait_for_change(seen);
      EXPECT_EQ(watch.value(), std::optional<double>(v));
    }
  }
  // A watch made after a change starts from the changed value.
  g_settings_set_double(writer, "text-scaling-factor", 1.5);
  TextScaleWatch later(store);
  EXPECT_EQ(later.value(), std::optional<double>(1.5));
  g_object_unref(writer);
  g_object_unref(store);
}

}  // namespace
}  // namespace zephyn::shell
