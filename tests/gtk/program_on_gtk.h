// The desktop program on the GTK back end with its own pages, driven by a Harness from inside
// its main loop: the harness starts once the program has started, and `run` returns when the
// harness ends it.
#pragma once

#include <memory>
#include <utility>

#include "gtk/gtk_harness.h"
#include "gtk/program_options.h"
#include "lib/run.h"
#include "shell/gtk/gtk_backend.h"

namespace zephyn::shell::gtk::testing {

struct ProgramOnGtk {
  explicit ProgramOnGtk(Harness& h, unsigned guard_seconds = 60) {
    GtkBackendOptions opts = program_options();
    opts.on_page_loaded = [&h](std::string_view label, std::string_view url) {
      h.page_loaded(label, url);
    };
    opts.on_started = [this, &h, guard_seconds](App& started) {
      app = &started;
      h.start(started, *backend, guard_seconds);
    };
    owned = std::make_unique<GtkBackend>(std::move(opts));
    backend = owned.get();
  }

  // Runs the program as started from the desktop, until the harness ends it.
  AppResult<int> run() {
    RunOptions options;
    options.args = {"zephyn"};
    return zephyn::run(std::move(owned), std::move(options));
  }

  std::unique_ptr<GtkBackend> owned;
  GtkBackend* backend = nullptr;
  App* app = nullptr;  // set once the program has started
};

}  // namespace zephyn::shell::gtk::testing
