// The webview's side of the IPC bridge: calls posted by the page, and the replies, channel
// messages and events that go back into it.
#include <fmt/format.h>

#include <random>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "shell/bridge_message.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/gtk/gtk_webview_ipc_held.h"
#include "shell/gtk/web_extension/event_message.h"
#include "shell/heap_release.h"

namespace zephyn::shell::gtk {
std::string GtkPage::random_key() {
  std::random_device device;
  std::string key;
  for (int i = 0; i < 4; ++i) key += fmt::format("{:08x}", static_cast<std::uint32_t>(device()));
  return key;
}

Result<void, std::string> GtkPage::eval(std::string_view script) {
  std::string text(script);
  auto self = shared_from_this();
  return backend_->on_main([&]() -> Result<void, std::string> {
    if (!alive_ || view_ == nullptr) return Err(gone_text());
    webkit_web_view_evaluate_javascript(view_, text.c_str(), static_cast<gssize>(text.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
  });
}

void GtkPage::deliver_event(const std::string& script) {
  if (!alive_ || view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

namespace {

// Main thread only.
HeldReplyBytes& held_bytes() {
  static HeldReplyBytes held;
  return held;
}

// The buffer itself, not a copy: freed once WebKit has sent the response.
GBytes* bytes_taking(std::vector<std::uint8_t>&& bytes) {
  auto* owned = new std::vector<std::uint8_t>(std::move(bytes));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, owned);
}

void finish_reply_request(WebKitURISchemeRequest* request, int status, GBytes* bytes) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* out =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(out, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", "application/octet-stream");
  // Any page that made the call may read its reply: the token is secret and bound to the view.
  soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(out, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, out);
  g_object_unref(out);
  g_object_unref(stream);
}

}  // namespace

void serve_reply_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view token = path ? path : "";
  if (!token.empty() && token.front() == '/') token.remove_prefix(1);
  WebKitWebView* asking = webkit_uri_scheme_request_get_web_view(request);
  // Only the view whose page made the call gets the bytes, only while it shows that page, and
  // only once.
  auto bytes = held_bytes().take(
      token, [&](const std::shared_ptr<void>& held_for, std::uint64_t generation) {
        const auto* page = static_cast<const GtkPage*>(held_for.get());
        return page->alive() && page->view() != nullptr && page->view() == asking &&
               page->generation() == generation;
      });
  GBytes* body = bytes ? bytes_taking(std::move(*bytes)) : g_bytes_new_static("", 0);
  finish_reply_request(request, bytes ? 200 : 404, body);
  g_bytes_unref(body);
}

void let_go_of_reply_bytes(const GtkPage* page) { held_bytes().let_go(page); }

std::size_t GtkPage::send_reply(std::uint64_t generation, std::uint64_t id, InvokeReply& reply) {
  if (!alive_ || view_ == nullptr || generation != generation_.load()) return 0;
  std::string script = "window.__ZEPHYN_IPC__ && window.__ZEPHYN_IPC__.";
  auto* bytes = reply ? reply_bytes(*reply) : nullptr;
  if (bytes && backend_->extension_ready) {
    // Through the program's extension in the web process: one message of raw bytes.
    GBytes* held = bytes_taking(std::move(*bytes));
    const std::size_t size = g_bytes_get_size(held);
    GVariant* array = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, held, TRUE);
    g_bytes_unref(held);
    webkit_web_view_send_message_to_page(
        view_,
        webkit_user_message_new(kBytesMessage,
                                g_variant_new("(t@ay)", static_cast<guint64>(id), array)),
        nullptr, nullptr, nullptr);
    return size;
  }
  if (bytes) {
    // Without the extension the page fetches them, once, by a token.
    std::string token = random_key();
    held_bytes().hold(token, shared_from_this(), generation, std::move(*bytes));
    script += "bytes(" + std::to_string(id) + ", '" + token + "');";
  } else {
    // Written into the one script, its room taken once: a long reply is copied once, and let
    // go before WebKit gets the script. A text's room is its size with the quotes: measuring
    // its escapes would read it once more, and the rare escape may grow the script.
    std::size_t room = script.size() + 40;
    if (!reply)
      room += reply.error().size() + 2;
    else if (reply->is_binary())
      room += reply->get_binary().size();
    else if (reply->is_string())
      room += reply->get_ref<const std::string&>().size() + 2;
    script.reserve(room);
    script += "reply(";
    script += std::to_string(id);
    if (reply) {
      script += ", true, ";
      write_json_to(script, *reply);
    } else {
      script += ", false, ";
      append_json_string(script, reply.error());
    }
    script += ");";
    reply = InvokeReply(nullptr);
  }
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return script.size();
}

void GtkPage::on_script_message(const std::string& text) {
  std::optional<BridgeMessage> message = read_bridge_message(text);
  if (!message) {
    logging::warn(kLogTarget, "Ignoring a malformed message from webview {}", label_);
    return;
  }
  // Frames inside the page see the message handler too, but not the key of the top frame;
  // a key from an earlier page is refused too.
  if (!message->key || (*message->key != page_key_ && *message->key != next_page_key_)) {
    logging::warn(kLogTarget, "Ignoring a call from a frame of webview {}", label_);
    return;
  }
  const std::uint64_t id = message->id;
  const std::uint64_t generation = generation_.load();
  // The page will want events of this name: from now on they are run in it.
  if (message->command == "plugin:event|listen") {
    auto event = message->args.find("event");
    if (event != message->args.end() && event->is_string()) {
      const auto& name = event->get_ref<const std::string&>();
      listened_.insert(name);
      std::lock_guard lock(backend_->listened_mu);
      backend_->listened_anywhere.insert(name);
    }
  }
  if (message->too_deep) {
    // Refused whole, with an answer so that the page's call does not wait for ever.
    InvokeReply refusal(
        Err(fmt::format("invalid args for command `{}`: {}", message->command, too_deep_text())));
    send_reply(generation, id, refusal);
    return;
  }
  const std::weak_ptr<GtkPage> weak = weak_from_this();

  Invocation inv;
  inv.command = std::move(message->command);
  inv.args = std::move(message->args);
  inv.window_label = window_label_;
  inv.webview_label = label_;
  // Where the call comes from is what this webview shows now, never what the page says.
  const char* uri = webkit_web_view_get_uri(view_);
  const std::string page = uri ? uri : "";
  inv.origin = is_own_page(page, backend_->options.dev_server_url) ? Origin::local(page)
                                                                   : Origin::remote(page);
  inv.responder = Responder(inv.command, [weak, generation, id](InvokeReply reply) {
    post_to_main([weak, generation, id, reply = std::move(reply)]() mutable {
      std::size_t sent = 0;
      {
        InvokeReply taken = std::move(reply);
        if (auto self = weak.lock()) sent = self->send_reply(generation, id, taken);
      }
      release_heap_after_sending(sent);
    });
  });
  inv.channel_sink = [weak, generation](std::uint64_t channel, const nlohmann::json& value) {
    auto self = weak.lock();
    if (!self || !self->alive() || self->generation() != generation) return false;
    const std::string script = "window.__ZEPHYN_IPC__ && window.__ZEPHYN_IPC__.channel(" +
                               std::to_string(channel) + ", " + js_literal(value) + ");";
    post_to_main([weak, generation, script] {
      auto self = weak.lock();
      if (!self || !self->alive() || self->generation() != generation || self->view() == nullptr)
        return;
      webkit_web_view_evaluate_javascript(self->view(), script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
    return true;
  };
  app_.handle_invocation(std::move(inv));
}

void GtkPage::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto self = lock_weak<GtkPage>(data);
  if (!self || !self->alive_) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  self->on_script_message(text ? text : "");
  g_free(text);
}

}  // namespace zephyn::shell::gtk
