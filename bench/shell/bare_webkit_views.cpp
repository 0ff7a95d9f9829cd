// The memory baseline: a bare WebKitGTK program with five views in five windows, all in one
// web process (each view related to the first), the first window shown and the others
// hidden, each on an empty page. Prints "ready" once every page has loaded; leaves at the
// end of its input.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

int g_loaded = 0;
constexpr int kViews = 5;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (++g_loaded == kViews) {
    std::puts("ready");
    std::fflush(stdout);
  }
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar buf[256];
  gsize n = 0;
  GIOStatus status = g_io_channel_read_chars(channel, buf, sizeof buf, &n, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  WebKitWebView* first = nullptr;
  for (int i = 0; i < kViews; ++i) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    WebKitWebView* view = WEBKIT_WEB_VIEW(
        first ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, nullptr)
              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    if (!first) first = view;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, "about:blank");
    if (i == 0) gtk_widget_show(window);
  }
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_channel_set_encoding(in, nullptr, nullptr);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  gtk_main();
  return 0;
}
