// A page view: how it is made, what it may navigate to, its bridge keys and its inspector.
#include "base/log.h"
#include "shell/gtk/gtk_internal.h"

namespace zephyn::shell::gtk {

GtkPage::GtkPage(std::shared_ptr<GtkBackend::Impl> backend, App& app, std::string window_label,
                 std::string label, PageOptions options)
    : backend_(std::move(backend)),
      app_(app),
      window_label_(std::move(window_label)),
      label_(std::move(label)),
      options_(std::move(options)) {}

GtkPage::~GtkPage() = default;

std::string GtkPage::gone_text() const {
  return (options_.child ? "webview `" : "window `") + label_ + "` is gone";
}

void GtkPage::build(WebKitWebView* related, const std::string& url) {
  auto self = shared_from_this();
  content_ = webkit_user_content_manager_new();
  prepare_page_key();
  page_key_ = next_page_key_;
  connect_weak(content_, "script-message-received::zephyn", on_message, self);
  webkit_user_content_manager_register_script_message_handler(content_, "zephyn");

  // Every view is related to one that exists already, so all share one web process instead
  // of one each. Each keeps its own content manager, and so its own bridge keys.
  view_ = WEBKIT_WEB_VIEW(related != nullptr
                              ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                             "user-content-manager", content_, nullptr)
                              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                             backend_->web_context(), "user-content-manager",
                                             content_, nullptr));
  g_object_unref(content_);  // the view holds it now
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, !options_.javascript_disabled);
  if (options_.user_agent) webkit_settings_set_user_agent(settings, options_.user_agent->c_str());
  if (options_.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  connect_weak(view_, "load-changed", on_load_changed, self);
  connect_weak(view_, "decide-policy", on_decide_policy, self);
  connect_weak(view_, "load-failed", on_load_failed, self);
  alive_ = true;
  {
    std::lock_guard lock(url_mu_);
    url_ = url;
  }
  webkit_web_view_load_uri(view_, url.c_str());
}

void GtkPage::forget() {
  alive_ = false;
  let_go_of_reply_bytes(this);
  view_ = nullptr;
  content_ = nullptr;
}

std::string GtkPage::url() const {
  std::lock_guard lock(url_mu_);
  return url_;
}

WindowResult GtkPage::toggle_devtools() {
  auto self = shared_from_this();
  return backend_->on_main([&]() -> WindowResult {
    if (!alive_ || view_ == nullptr) return Err(gone_text());
    // Only now: the inspector's menu entry stays away from pages until it is asked for.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
    if (webkit_web_inspector_get_web_view(inspector) != nullptr)
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
    return {};
  });
}

void GtkPage::prepare_page_key() {
  next_page_key_ = random_key();
  // Scripts are injected when a document starts; the current page keeps what it has.
  webkit_user_content_manager_remove_all_scripts(content_);
  const std::string bridge = bridge_init_script(next_page_key_);
  const std::string label_script =
      "Object.defineProperty(window, '__ZEPHYN_LABEL__', { value: " + js_literal(window_label_) +
      " });";
  for (const std::string* source : {&label_script, &bridge}) {
    WebKitUserScript* script =
        webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }
}

void GtkPage::on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
  auto self = lock_weak<GtkPage>(data);
  if (!self) return;
  if (load == WEBKIT_LOAD_COMMITTED) {
    // A new page: whatever the old one was waiting for is dropped, not sent to this one.
    self->generation_.fetch_add(1);
    let_go_of_reply_bytes(self.get());
    self->page_key_ = self->next_page_key_;
    self->listened_.clear();
  }
  std::string url;
  if (const char* uri = webkit_web_view_get_uri(view)) {
    url = uri;
    std::lock_guard guard(self->url_mu_);
    self->url_ = url;
  }
  if (load == WEBKIT_LOAD_FINISHED && self->backend_->options.on_page_loaded) {
    self->backend_->options.on_page_loaded(self->label_, url);
  }
}

gboolean GtkPage::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
  auto self = lock_weak<GtkPage>(data);
  if (!self || !self->alive_) return FALSE;
  const auto& dev_server = self->backend_->options.dev_server_url;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Only here is the top frame told apart from the frames inside a page.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri =
        webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
    const std::string url = uri ? uri : "";
    if (!self->options_.child && !is_own_page(url, dev_server)) {
      logging::warn(kLogTarget, "Refused to show {} in window {}", url, self->label_);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Before the decision goes back, so the new document starts with the new script.
    self->prepare_page_key();
    return FALSE;
  }
  // A child view shows the pages it is sent to, and follows their links.
  if (self->options_.child) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri ? uri : "";
  if (is_own_page(url, dev_server) ||
      webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    // Frames may show other origins; a top frame that goes elsewhere is stopped at its answer.
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  const bool web = url.starts_with("http://") || url.starts_with("https://");
  if (!web) {
    logging::warn(kLogTarget, "Refused a link to {} in window {}", url, self->label_);
    return TRUE;
  }
  logging::info(kLogTarget, "Opening {} outside window {}", url, self->label_);
  if (self->backend_->options.open_external) {
    self->backend_->options.open_external(url);
  } else if (auto launched = self->app_.backend().launch({"xdg-open", url}); !launched) {
    logging::warn(kLogTarget, "Failed to open {}: {}", url, launched.error());
  }
  return TRUE;
}

gboolean GtkPage::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*,
                                 gpointer data) {
  auto self = lock_weak<GtkPage>(data);
  if (!self || self->options_.child) return FALSE;
  return is_own_page(uri ? uri : "", self->backend_->options.dev_server_url) ? FALSE : TRUE;
}

}  // namespace zephyn::shell::gtk
