// The memory baseline: a bare WebKitGTK program with the program's five windows, one view
// each, all in one web process (each view related to the first), loading the same five pages
// from the same asset table under the same origin; the first window shown, the others hidden.
// No bridge, no commands, no application behind the pages. Prints "ready" once every page
// has loaded; leaves at the end of its input.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "manifest/asset_server.h"
#include "manifest/asset_table.h"
#include "manifest/windows.h"

namespace {

using namespace zephyn;

int g_loaded = 0;
int g_views = 0;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (++g_loaded == g_views) {
    std::puts("ready");
    std::fflush(stdout);
  }
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = manifest::get_asset(manifest::embedded_asset_table(), path ? path : "/");
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->body.size()),
                                   asset->mime_type.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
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
  webkit_web_context_register_uri_scheme(context, "zephyn", serve, nullptr, nullptr);
  WebKitWebView* first = nullptr;
  for (const auto& config : manifest::window_configs()) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width),
                                static_cast<int>(config.height));
    WebKitWebView* view = WEBKIT_WEB_VIEW(
        first ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, nullptr)
              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    if (!first) first = view;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    const std::string url = "zephyn://localhost" + std::string(config.url);
    webkit_web_view_load_uri(view, url.c_str());
    if (g_views++ == 0) gtk_widget_show(window);
  }
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_channel_set_encoding(in, nullptr, nullptr);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  gtk_main();
  return 0;
}
