#include "shell/glib_loop_thread.h"

#include <gio/gio.h>

namespace zephyn::shell {
namespace {

gboolean run_invoked(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_invoked(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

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
  // Always queued, also from the loop's own thread, so that the order holds.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_invoked, new std::function<void()>(std::move(fn)),
                        delete_invoked);
  g_source_attach(source, context_);
  g_source_unref(source);
}

}  // namespace zephyn::shell
