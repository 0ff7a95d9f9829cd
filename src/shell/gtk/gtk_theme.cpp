// Light and dark: the desktop's theme as GTK and GNOME tell it, a window's own theme on its
// frame and page, and the application's theme on GTK's settings.
#include "base/log.h"
#include "shell/gtk/gtk_internal.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace zephyn::shell::gtk {
namespace {

bool ends_with_dark(const char* name) {
  if (name == nullptr) return false;
  const std::string_view n(name);
  return n.ends_with("-dark") || n.ends_with(":dark") || n.ends_with("-Dark");
}

// GNOME's own switch, where the schema has it (GNOME 42 and later).
bool gnome_prefers_dark() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return false;
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (schema == nullptr) return false;
  bool dark = false;
  if (g_settings_schema_has_key(schema, "color-scheme")) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    gchar* scheme = g_settings_get_string(settings, "color-scheme");
    dark = g_strcmp0(scheme, "prefer-dark") == 0;
    g_free(scheme);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return dark;
}

}  // namespace

Theme read_desktop_theme() {
  if (ends_with_dark(g_getenv("GTK_THEME"))) return Theme::Dark;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    gboolean prefer_dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme_name, nullptr);
    const bool dark = prefer_dark || ends_with_dark(theme_name);
    g_free(theme_name);
    if (dark) return Theme::Dark;
  }
  return gnome_prefers_dark() ? Theme::Dark : Theme::Light;
}

void apply_app_theme(Theme theme) {
  // WebKit reads a page's prefers-color-scheme from these settings, shared by every window.
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", theme == Theme::Dark ? TRUE : FALSE,
                 nullptr);
  }
}

void apply_window_theme(GtkWidget* window, WebKitUserContentManager* content, Theme theme) {
#ifdef GDK_WINDOWING_X11
  // The frame a window manager draws follows this property of the window.
  if (GdkWindow* gdk = gtk_widget_get_window(window); gdk && GDK_IS_X11_WINDOW(gdk))
    gdk_x11_window_set_theme_variant(gdk,
                                     const_cast<char*>(theme == Theme::Dark ? "dark" : "light"));
#else
  (void)window;
#endif
  // The page's default colours, form controls and scroll bars; a page that sets its own
  // colour scheme keeps it.
  webkit_user_content_manager_remove_all_style_sheets(content);
  const std::string css =
      std::string(":root { color-scheme: ") + (theme == Theme::Dark ? "dark" : "light") + "; }";
  WebKitUserStyleSheet* sheet =
      webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(content, sheet);
  webkit_user_style_sheet_unref(sheet);
}

}  // namespace zephyn::shell::gtk
