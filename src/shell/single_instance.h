// One running instance per user and data folder: the first start listens on an abstract
// Unix socket; a second start hands its argument list and working directory over the
// socket and leaves.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/module.h"

namespace zephyn::shell {

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

// Called on the main thread of the running instance.
using SecondInstanceHandler = std::function<void(App&, const SecondStart&)>;

// The socket name for this identifier, user and application-data folder.
std::string single_instance_socket_name(const std::string& identifier,
                                        const std::filesystem::path& app_data_dir);

// The "single-instance" module. Its start either becomes the listening instance or, when
// one already listens, sends this process's arguments and working directory to it and
// asks the build to end with status 0.
class SingleInstanceModule : public Module {
 public:
  SingleInstanceModule(SecondInstanceHandler handler, std::vector<std::string> args);
  ~SingleInstanceModule() override;
  std::string_view name() const override { return "single-instance"; }
  Result<void, std::string> init(ModuleContext& ctx) override;
  void invoke(App& app, Invocation& inv, std::string_view command) override;
  bool provides(std::string_view) const override { return false; }

 private:
  struct Listener;
  SecondInstanceHandler handler_;
  std::vector<std::string> args_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace zephyn::shell
