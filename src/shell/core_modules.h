// The modules built into the desktop layer itself ("app", "event", "window", "webview",
// "path", "image", "menu", "resources", "tray"), reached as "plugin:<name>|<command>".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/module.h"

namespace zephyn::shell {

// A module made of a table of commands; a name outside the table is answered with
// "not available on this platform".
class TableModule : public Module {
 public:
  using Handler = std::function<void(App&, Invocation&)>;
  explicit TableModule(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  void invoke(App& app, Invocation& inv, std::string_view command) override;
  TableModule& on(std::string command, Handler handler);
  bool provides(std::string_view command) const override { return handlers_.contains(command); }

 private:
  std::string name_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

std::vector<std::unique_ptr<Module>> make_core_modules();

// The desktop layer's "image": `size` and `rgba` of a page's images. The program adds the
// commands that make images (src/plugins/image.cpp).
std::unique_ptr<TableModule> core_image_module();

}  // namespace zephyn::shell
