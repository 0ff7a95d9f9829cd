// A thread that runs a GLib main loop of its own context: GIO's asynchronous calls started
// there answer there, whatever loop (or none) the program's main thread runs.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace zephyn::shell {

class GlibLoopThread {
 public:
  GlibLoopThread();
  // Runs what was handed over before, then `before_stop` (on the loop's thread, while the
  // loop still runs, to let running calls finish), then ends the thread.
  ~GlibLoopThread();
  GlibLoopThread(const GlibLoopThread&) = delete;
  GlibLoopThread& operator=(const GlibLoopThread&) = delete;

  // Runs `fn` on the loop's thread, in the order handed over. Any thread.
  void invoke(std::function<void()> fn);
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
  GMainContext* context() const { return context_; }

  // Work run on the loop's thread when the object goes, before the loop ends: it may iterate
  // the context itself until its calls have answered.
  void set_before_stop(std::function<void()> fn) { before_stop_ = std::move(fn); }

 private:
  static int run_next(void* self);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::function<void()> before_stop_;
  // What invoke() handed over, taken in order by the loop's thread under our own lock (GLib's
  // locking inside the context is invisible to the thread checker).
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
};

}  // namespace zephyn::shell
