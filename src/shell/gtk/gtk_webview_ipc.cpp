// The webview's side of the IPC bridge: calls posted by the page, and the replies, channel
// messages and events that go back into it.
#include <fmt/format.h>

#include <random>

#include "base/log.h"
#include "shell/bridge_message.h"
#include "shell/gtk/gtk_internal.h"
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

std::size_t GtkPage::send_reply(std::uint64_t generation, std::uint64_t id,
                                const InvokeReply& reply) {
  if (!alive_ || view_ == nullptr || generation != generation_.load()) return 0;
  const std::string script =
      "window.__ZEPHYN_IPC__ && window.__ZEPHYN_IPC__.reply(" + std::to_string(id) + ", " +
      (reply ? "true, " + js_literal(*reply) : "false, " + js_literal(reply.error())) + ");";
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
    send_reply(generation, id,
               InvokeReply(Err(fmt::format("invalid args for command `{}`: {}", message->command,
                                           too_deep_text()))));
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
        const InvokeReply taken = std::move(reply);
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
