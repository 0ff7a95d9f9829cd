// Loaded by WebKit into the web process that every window's page shares. An event for
// several windows crosses from the program once, as one message naming the target pages,
// and is run here in each of them in turn, instead of as one script call (with its answer)
// per window.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string_view>

#include "shell/gtk/web_extension/event_message.h"

namespace {

using zephyn::shell::gtk::kBytesMessage;
using zephyn::shell::gtk::kBytesMessageType;
using zephyn::shell::gtk::kEventMessage;
using zephyn::shell::gtk::kEventMessageType;
using zephyn::shell::gtk::kExtensionReadyMessage;
using zephyn::shell::gtk::under_origin;

// The page's top frame. WebKitGTK 2.50 marks the call deprecated with no replacement in the
// GTK 3 web-extension API (it moves to the GTK 4 one), so the warning is silenced here only.
WebKitFrame* main_frame(WebKitWebPage* page) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// The top frame of `page` still shows one of the program's own pages: it may have gone
// elsewhere since the program looked.
bool shows_own_page(WebKitFrame* frame, GVariant* origins) {
  const char* uri = webkit_frame_get_uri(frame);
  if (uri == nullptr) return false;
  GVariantIter it;
  g_variant_iter_init(&it, origins);
  const char* origin = nullptr;
  while (g_variant_iter_next(&it, "&s", &origin)) {
    if (under_origin(uri, origin)) return true;
  }
  return false;
}

gboolean on_message(WebKitWebExtension* extension, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kEventMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE(kEventMessageType)))
    return TRUE;
  GVariant* origins = g_variant_get_child_value(params, 0);
  GVariant* pages = g_variant_get_child_value(params, 1);
  GVariant* script = g_variant_get_child_value(params, 2);
  gsize size = 0;
  const auto* text = static_cast<const char*>(g_variant_get_fixed_array(script, &size, 1));
  // The bytes end with the NUL that the program put there.
  if (text != nullptr && size > 0 && text[size - 1] == '\0') {
    gsize count = 0;
    const auto* ids =
        static_cast<const guint64*>(g_variant_get_fixed_array(pages, &count, sizeof(guint64)));
    for (gsize i = 0; i < count; ++i) {
      WebKitWebPage* page = webkit_web_extension_get_page(extension, ids[i]);
      if (page == nullptr) continue;  // in another web process, or gone
      WebKitFrame* frame = main_frame(page);
      if (frame == nullptr || !shows_own_page(frame, origins)) continue;
      JSCContext* context = webkit_frame_get_js_context(frame);
      if (JSCValue* result = jsc_context_evaluate(context, text, static_cast<gssize>(size - 1)))
        g_object_unref(result);
      jsc_context_clear_exception(context);
      g_object_unref(context);
    }
  }
  g_variant_unref(script);
  g_variant_unref(pages);
  g_variant_unref(origins);
  return TRUE;
}

// The bytes of a reply, handed to the page's bridge as a Uint8Array: they cross from the
// program as one message of raw bytes, never as script text.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kBytesMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE(kBytesMessageType)))
    return TRUE;
  guint64 id = 0;
  GVariant* bytes = nullptr;
  g_variant_get(params, "(t@ay)", &id, &bytes);
  gsize size = 0;
  const void* data = g_variant_get_fixed_array(bytes, &size, 1);
  WebKitFrame* frame = main_frame(page);
  if (frame != nullptr) {
    JSCContext* context = webkit_frame_get_js_context(frame);
    JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
    if (size > 0) {
      gsize length = 0;
      void* into = jsc_value_typed_array_get_data(array, &length);
      if (into != nullptr && length == size) std::memcpy(into, data, size);
    }
    JSCValue* ipc = jsc_context_get_value(context, "__ZEPHYN_IPC__");
    if (jsc_value_is_object(ipc)) {
      JSCValue* result =
          jsc_value_object_invoke_method(ipc, "reply", G_TYPE_DOUBLE, static_cast<double>(id),
                                         G_TYPE_BOOLEAN, TRUE, JSC_TYPE_VALUE, array, G_TYPE_NONE);
      if (result) g_object_unref(result);
    }
    jsc_context_clear_exception(context);
    g_object_unref(ipc);
    g_object_unref(array);
    g_object_unref(context);
  }
  g_variant_unref(bytes);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "user-message-received", G_CALLBACK(on_message), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  webkit_web_extension_send_message_to_context(
      extension, webkit_user_message_new(kExtensionReadyMessage, nullptr), nullptr, nullptr,
      nullptr);
}
