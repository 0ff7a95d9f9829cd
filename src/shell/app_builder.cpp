// Builds the application: the desktop layer's core modules, the program's replacements for
// them, then every registered module started in order.
#include <fmt/format.h>

#include "shell/app.h"
#include "shell/core_modules.h"

namespace zephyn::shell {

// Modules are started by build() in the order they are added here.
AppBuilder& AppBuilder::module(std::unique_ptr<Module> module) {
  modules_.push_back(std::move(module));
  return *this;
}
// This replaces a desktop-layer core module of the same name when build() runs. A name the layer
// does not have makes build() fail.
AppBuilder& AppBuilder::core_module(std::unique_ptr<Module> module) {
  core_modules_.push_back(std::move(module));
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  window_event_handler_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}
// Each of these setters replaces what was set before, so only the last handler or hook given
// reaches the App.
AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

// Handlers and modules are moved out of the builder into a new App. The first bad module ends the
// build with an error text. A module whose init asks to exit ends it with no App and that exit
// code.
Result<BuildOutcome, std::string> AppBuilder::build(AppContext context, Runtime& runtime,
                                                    std::unique_ptr<Backend> backend) {
  if (!backend) return Err(std::string("no desktop back end"));
  std::unique_ptr<App> app(new App(std::move(context), runtime, std::move(backend)));
  app->window_event_handler_ = std::move(window_event_handler_);
  app->invoke_handler_ = std::move(invoke_handler_);
  app->setup_ = std::move(setup_);
  // The desktop layer's own modules first; the program's fuller ones take their places.
  for (auto& m : make_core_modules()) {
    std::string name(m->name());
    app->core_modules_.emplace(std::move(name), std::move(m));
  }
  // A replacement keeps the core module's name as the map key and only swaps the module behind it.
  for (auto& m : core_modules_) {
    auto it = app->core_modules_.find(m->name());
    if (it == app->core_modules_.end())
      return Err(fmt::format("{} is not a module of the desktop layer", m->name()));
    it->second = std::move(m);
  }
  core_modules_.clear();
  for (auto& m : modules_) {
    // The name is checked against modules already moved into the App, so the second of two
    // same-named modules is refused after the first has started.
    if (app->module(m->name())) {
      return Err(fmt::format("module {} is registered twice", m->name()));
    }
    app->modules_.push_back(std::move(m));
    Module& added = *app->modules_.back();
    // A module with no entry in the context's module_config gets a null config pointer.
    auto cfg = app->context_.module_config.find(std::string(added.name()));
    ModuleContext ctx(*app, cfg == app->context_.module_config.end() ? nullptr : &cfg->second);
    if (auto r = added.init(ctx); !r) {
      return Err(fmt::format("module {} failed to start: {}", added.name(), r.error()));
    }
    // Once an init asks for an exit, later modules are never started and the App is dropped.
    if (ctx.exit_code()) return BuildOutcome{nullptr, ctx.exit_code()};
  }
  modules_.clear();
  return BuildOutcome{std::move(app), std::nullopt};
}

}  // namespace zephyn::shell
