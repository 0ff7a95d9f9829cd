// Drives an application on the GTK back end from inside its own main loop: steps run one
// after another as the events they wait for arrive; a guard ends a run whose step stalls.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/gtk/gtk_backend.h"

namespace zephyn::shell::gtk::testing {

class Harness {
 public:
  using Next = std::function<void()>;
  using Step = std::function<void(Next)>;

  // Steps run in order; each calls `next` when it is done (possibly from a later callback).
  Harness& step(std::string name, Step fn) {
    steps_.push_back({std::move(name), std::move(fn)});
    return *this;
  }

  // The back end's page-loaded hook.
  void page_loaded(std::string_view label, std::string_view url) {
    loaded_[std::string(label)] = std::string(url);
    auto it = load_waiters_.find(std::string(label));
    if (it == load_waiters_.end()) return;
    auto waiters = std::move(it->second);
    load_waiters_.erase(it);
    for (auto& w : waiters) w();
  }
  // Runs `fn` once the window's page has loaded (at once when it already has).
  void when_loaded(const std::string& label, Next fn) {
    if (loaded_.count(label))
      fn();
    else
      load_waiters_[label].push_back(std::move(fn));
  }
  void forget_load(const std::string& label) { loaded_.erase(label); }

  // Starts the steps; ends the application when they are done, or fails when one step has
  // waited `guard_seconds`. The guard is a step's, not the run's: a loaded machine makes the
  // whole run slow, a stall keeps one step waiting.
  void start(App& app, GtkBackend& backend, unsigned guard_seconds = 60) {
    app_ = &app;
    backend_ = &backend;
    guard_seconds_ = guard_seconds;
    run_next();
  }

  // Runs `body` in the window's page; `check` gets the result, and the step goes on after it.
  void script(const std::string& label, std::string body,
              std::function<void(const nlohmann::json&)> check, Next next) {
    backend_->run_script(label, std::move(body),
                         [this, check, next, label](Result<nlohmann::json, std::string> r) {
                           if (!r) {
                             ADD_FAILURE() << "script in " << label << " failed in step "
                                           << current_ << ": " << r.error();
                             finish(1);
                             return;
                           }
                           check(*r);
                           next();
                         });
  }

  const std::string& current_step() const { return current_; }
  bool finished() const { return finished_; }

  void finish(int code) {
    if (finished_) return;
    finished_ = true;
    if (guard_) g_source_remove(guard_);
    guard_ = 0;
    app_->exit(code);
  }

 private:
  static gboolean on_guard(gpointer data) {
    auto* self = static_cast<Harness*>(data);
    self->guard_ = 0;
    ADD_FAILURE() << "stalled in step: " << self->current_;
    self->finish(2);
    return G_SOURCE_REMOVE;
  }

  void run_next() {
    if (finished_) return;
    if (guard_) g_source_remove(guard_);
    guard_ = g_timeout_add_seconds(guard_seconds_, on_guard, this);
    if (steps_.empty()) {
      finish(0);
      return;
    }
    auto [name, fn] = std::move(steps_.front());
    steps_.pop_front();
    current_ = name;
    const std::size_t index = ++step_index_;
    // A step's `next` counts once: a signal that fires again can't skip the steps after it.
    fn([this, index] {
      if (index == step_index_) run_next();
    });
  }

  std::deque<std::pair<std::string, Step>> steps_;
  std::map<std::string, std::string> loaded_;
  std::map<std::string, std::vector<Next>> load_waiters_;
  App* app_ = nullptr;
  GtkBackend* backend_ = nullptr;
  guint guard_ = 0;
  unsigned guard_seconds_ = 60;
  std::string current_;
  std::size_t step_index_ = 0;
  bool finished_ = false;
};

}  // namespace zephyn::shell::gtk::testing
