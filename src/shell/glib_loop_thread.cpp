#include "shell/glib_loop_thread.h"

#include <gio/gio.h>

namespace zephyn::shell {

GlibLoopThread::GlibLoopThread() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([loop = loop_, context = context_] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
}

GlibLoopThread::~GlibLoopThread() {
  // Through the loop's own context: a quit that came before the loop started would be lost.
  invoke([this] {
    if (before_stop_) before_stop_();
    g_main_loop_quit(loop_);
  });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void GlibLoopThread::invoke(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  // Always queued, also from the loop's own thread, so that the order holds; each source runs
  // the oldest function waiting. Sources left when the loop ends run nothing: the queue goes
  // with the object.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &GlibLoopThread::run_next, this, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
}

int GlibLoopThread::run_next(void* self) {
  auto* loop = static_cast<GlibLoopThread*>(self);
  std::function<void()> fn;
  {
    std::lock_guard lock(loop->mu_);
    if (loop->queue_.empty()) return G_SOURCE_REMOVE;
    fn = std::move(loop->queue_.front());
    loop->queue_.pop_front();
  }
  fn();
  return G_SOURCE_REMOVE;
}

}  // namespace zephyn::shell
