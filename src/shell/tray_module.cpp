// The desktop layer's "tray": finding a tray icon by its id.
#include "shell/core_module_args.h"

namespace zephyn::shell::builtin {

namespace {

ModuleReply get_by_id(std::string id, Call& call) {
  auto tray = call.app.tray_by_id(id);
  return tray ? json(tray->id()) : json(nullptr);
}

}  // namespace

std::unique_ptr<Module> tray_module() {
  auto m = std::make_unique<TableModule>("tray");
  m->on<&get_by_id>("get_by_id", string_arg<"id">);
  return m;
}

}  // namespace zephyn::shell::builtin
