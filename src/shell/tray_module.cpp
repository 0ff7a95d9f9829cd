// The desktop layer's "tray": finding a tray icon by its id.
#include "shell/core_module_args.h"

namespace zephyn::shell::builtin {

std::unique_ptr<Module> tray_module() {
  auto m = std::make_unique<TableModule>("tray");
  m->on("get_by_id", [](App& app, Invocation& inv) {
    auto it = inv.args.find("id");
    if (it == inv.args.end() || !it->is_string())
      return (void)inv.responder.reject(inv.arg_error("id", "expected a string"));
    auto tray = app.tray_by_id(it->get<std::string>());
    inv.responder.resolve(tray ? json(tray->id()) : json(nullptr));
  });
  return m;
}

}  // namespace zephyn::shell::builtin
