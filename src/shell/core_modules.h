// The modules built into the desktop layer itself ("app", "event", "window", "webview",
// "path", "image", "menu", "resources", "tray"), reached as "plugin:<name>|<command>".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "shell/app.h"
#include "shell/bind.h"
#include "shell/invocation_args.h"
#include "shell/module.h"
#include "shell/module_error.h"

namespace zephyn::shell {

// The source a module command's declared values are taken from (shell/bind.h): the call and
// the application it came to. A body that takes it last may read what it did not declare,
// or answer later through `inv.responder`.
struct Call {
  App& app;
  Invocation& inv;

  template <class T>
  Result<T, std::string> arg(std::string_view key) const {
    return inv.arg<T>(key);
  }
  Result<Channel, std::string> channel(std::string_view key) const { return inv.channel(key); }
};

// The T the calling page holds by the resource id under `Key`, by resource_arg's rule and
// texts: the argument refusals when it is absent or no whole number, "resource id <n> is
// invalid" (not found) when the page holds no T by it.
template <class T, bind::ArgKey Key = "rid">
struct ResourceSpec {
  using value_type = std::shared_ptr<T>;
  static Result<std::shared_ptr<T>, ModuleError> take(const Call& call) {
    const auto& args = call.inv.args;
    auto it = args.find(Key.view());
    if (it == args.end())
      return Err(ModuleError::invalid_argument(call.inv.missing_key_text(Key.view())));
    auto id = resource_id_from_json(*it);
    if (!id)
      return Err(ModuleError::invalid_argument(invalid_resource_arg_text(call.inv, Key.view())));
    if (auto r = call.app.resources(call.inv.webview_label).template get<T>(*id)) return r;
    return Err(ModuleError::not_found(invalid_resource_text(*it)));
  }
};
template <class T, bind::ArgKey Key = "rid">
inline constexpr ResourceSpec<T, Key> resource{};

// Runs `job` on the application's blocking pool.
void post_to_blocking_pool(App& app, std::function<void()> job);

// A module made of a table of commands; a name outside the table is answered with
// "not available on this platform".
//
// Each command is a named function with declared arguments (shell/bind.h):
//
//   table.on<&fs_read_dir>("read_dir", arg<std::string, "path">,
//                          arg<std::optional<ReadDirOptions>, "options">);
//   table.on<&State::register_listener>("register_listener", state, arg<std::string, "event">,
//                                       channel<"handler">);      // a member, on `state`
//   table.on<&fetch_cancel>("fetch_cancel", resource<FetchRequest>);
//   table.on_blocking<&fs_read_file>("read_file", place(scope_of));  // the module's own
//
// The values are taken in declared order and the first refusal is the reply (its kind is
// invalid argument). A body may take the Call last. What it returns is the reply: ModuleReply
// (a value or a ModuleError), ModuleDone (null or a ModuleError); a body returning void answers
// by itself through call.inv.responder, then or later from any thread. `on` runs the body
// here; `on_blocking` runs it on the blocking pool once the values are taken (only free
// functions there, as the work may outlive the module; its Call's app only for what may be
// used off the main thread, such as the resource tables).
class TableModule : public Module {
 public:
  using Handler = std::function<void(App&, Invocation&)>;
  explicit TableModule(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  void invoke(App& app, Invocation& inv, std::string_view command) override;
  TableModule& on(std::string command, Handler handler);
  bool provides(std::string_view command) const override { return handlers_.contains(command); }

  template <auto Body, class... Specs>
  requires(!std::is_member_function_pointer_v<decltype(Body)>) TableModule& on(std::string command,
                                                                               Specs... specs) {
    return on(std::move(command),
              bound<Body, false>(static_cast<void*>(nullptr), std::tuple<Specs...>(specs...)));
  }
  template <auto Body, class Self, class... Specs>
  requires std::is_member_function_pointer_v<decltype(Body)> TableModule& on(std::string command,
                                                                             Self* self,
                                                                             Specs... specs) {
    return on(std::move(command), bound<Body, false>(self, std::tuple<Specs...>(specs...)));
  }
  template <auto Body, class... Specs>
  requires(!std::is_member_function_pointer_v<decltype(Body)>)
      TableModule& on_blocking(std::string command, Specs... specs) {
    return on(std::move(command),
              bound<Body, true>(static_cast<void*>(nullptr), std::tuple<Specs...>(specs...)));
  }

  // The plan of a body bound on a module: no lead value, the Call as its source.
  template <auto Body, class... Specs>
  using Plan = bind::Plan<Call, ModuleError, bind::NoLead, Body, Specs...>;

 private:
  template <class P>
  static void run(typename P::Values& values, Call& call, typename P::Self* self) {
    using R = typename P::Sig::result;
    if constexpr (std::is_void_v<R>) {
      P::call(values, call, self);
    } else {
      static_assert(std::is_same_v<R, ModuleReply> || std::is_same_v<R, ModuleDone>,
                    "a module body returns ModuleReply, ModuleDone or void");
      send_reply(call.inv.responder, P::call(values, call, self));
    }
  }

  template <auto Body, bool Blocking, class Self, class... Specs>
  static Handler bound(Self* self, std::tuple<Specs...> specs) {
    using P = Plan<Body, Specs...>;
    static_assert(std::is_void_v<typename P::Self> || std::is_same_v<typename P::Self, Self> ||
                      std::is_same_v<typename P::Self, const Self>,
                  "a member body is bound to an object of its class");
    return [self, specs = std::move(specs)](App& app, Invocation& inv) {
      typename P::Values values;
      Call call{app, inv};
      if (auto error = P::take(call, specs, values))
        return (void)send_reply(inv.responder, ModuleReply(Err(std::move(*error))));
      if constexpr (Blocking) {
        auto held = std::make_shared<typename P::Values>(std::move(values));
        post_to_blocking_pool(app, [app = &app, held, inv = std::move(inv)]() mutable {
          Call call{*app, inv};
          run<P>(*held, call, nullptr);
        });
      } else {
        run<P>(values, call, self);
      }
    };
  }

  std::string name_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

std::vector<std::unique_ptr<Module>> make_core_modules();

// The desktop layer's "image": `size` and `rgba` of a page's images. The program adds the
// commands that make images (src/plugins/image.cpp).
std::unique_ptr<TableModule> core_image_module();

}  // namespace zephyn::shell
