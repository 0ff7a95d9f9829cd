// A child web view: its place inside the window's overlay, moves, sizes and its close.
#include <cmath>

#include "shell/gtk/gtk_internal.h"

namespace zephyn::shell::gtk {

// Stores the bounds from the options as given; they take effect only when the overlay reads
// allocation().
GtkChildView::GtkChildView(std::shared_ptr<GtkBackend::Impl> backend,
                           std::weak_ptr<GtkAppWindow> window, std::shared_ptr<GtkPage> page,
                           const ChildWebviewOptions& options)
    : backend_(std::move(backend)),
      window_(std::move(window)),
      page_(std::move(page)),
      position_(options.position),
      size_(options.size) {}

LogicalPosition GtkChildView::position() const {
  std::lock_guard lock(mu_);
  return position_;
}

LogicalSize GtkChildView::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

GdkRectangle GtkChildView::allocation() const {
  std::lock_guard lock(mu_);
  return {static_cast<int>(std::lround(position_.x)), static_cast<int>(std::lround(position_.y)),
          static_cast<int>(std::lround(size_.width)), static_cast<int>(std::lround(size_.height))};
}

WindowResult GtkChildView::move(std::function<void()> change) {
  // The lambda captures by reference because on_main waits for it to finish before returning.
  return backend_->on_main([&]() -> WindowResult {
    auto window = window_.lock();
    if (!page_->alive() || !window || window->overlay() == nullptr)
      return Err("webview `" + page_->label() + "` is gone");
    {
      // Changed under mu_, so a reader on another thread never sees a half-updated position or
      // size.
      std::lock_guard lock(mu_);
      change();
    }
    // Queuing a resize makes the overlay lay out its children again, which places the view at the
    // new bounds.
    gtk_widget_queue_resize(GTK_WIDGET(page_->view()));
    return {};
  });
}

WindowResult GtkChildView::set_position(LogicalPosition position) {
  // NaN and infinite coordinates are refused here, before any hop to the main thread.
  if (!std::isfinite(position.x) || !std::isfinite(position.y))
    return Err(std::string("a webview position must be finite"));
  return move([&] { position_ = position; });
}

WindowResult GtkChildView::set_size(LogicalSize size) {
  // Written as !(x > 0) so NaN fails too; a width of 0 or -5 is refused.
  if (!(size.width > 0) || !(size.height > 0) || !std::isfinite(size.width) ||
      !std::isfinite(size.height))
    return Err(std::string("a webview size must be positive"));
  return move([&] { size_ = size; });
}

WindowResult GtkChildView::close() {
  return backend_->on_main([&]() -> WindowResult {
    auto window = window_.lock();
    if (!page_->alive() || !window) return Err("webview `" + page_->label() + "` is gone");
    // Taken before forget() and remove_child(); after them only this local is used.
    GtkWidget* view = GTK_WIDGET(page_->view());
    page_->forget();
    window->remove_child(this);
    // The overlay held the only reference: the view and its page go now.
    gtk_widget_destroy(view);
    return {};
  });
}

}  // namespace zephyn::shell::gtk
