/*
 * Looks up a module's command by name in its table and runs the bound handler, and lists the
 * built-in modules in a fixed order.
 */
#include "shell/core_modules.h"

#include "shell/core_module_args.h"

namespace zephyn::shell {

void TableModule::invoke(App& app, Invocation& inv, std::string_view command) {
  auto it = handlers_.find(command);
  if (it == handlers_.end()) {
    // An unknown name is answered through the responder rather than dropped, so the call still
    // gets a reply.
    inv.responder.reject(not_available_text(name_, command));
    return;
  }
  it->second(app, inv);
}

TableModule& TableModule::on(std::string command, Handler handler) {
  // Registering a name again replaces the earlier handler.
  handlers_[std::move(command)] = std::move(handler);
  return *this;
}

std::vector<std::unique_ptr<Module>> make_core_modules() {
  std::vector<std::unique_ptr<Module>> out;
  out.push_back(builtin::app_module());
  out.push_back(builtin::event_module());
  out.push_back(builtin::window_module());
  out.push_back(builtin::webview_module());
  out.push_back(builtin::path_module());
  out.push_back(core_image_module());
  // It starts with an empty table, so until handlers are added, each command it receives is
  // answered as not available.
  out.push_back(std::make_unique<TableModule>("menu"));
  out.push_back(builtin::resources_module());
  out.push_back(builtin::tray_module());
  return out;
}

}  // namespace zephyn::shell
