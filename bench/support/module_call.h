// A page's call into a module of an application built in the benchmark's own process: the
// reply's value as the page would receive it written out (call_module), or the reply itself
// (call_module_reply: bytes replied as bytes are then handed over as a back end takes them,
// without a copy). A benchmark measures only what
// works, so an error reply ends the run.
#pragma once

#include <cstdlib>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/app.h"

namespace zephyn::bench {

inline shell::InvokeReply call_module_reply(shell::App& app, const std::string& cmd,
                                            nlohmann::json args) {
  auto reply = std::make_shared<std::promise<shell::InvokeReply>>();
  auto future = reply->get_future();
  shell::Invocation inv;
  inv.command = cmd;
  inv.args = std::move(args);
  inv.window_label = inv.webview_label = "main";
  inv.origin = shell::Origin::local();
  inv.responder =
      shell::Responder(cmd, [reply](shell::InvokeReply r) { reply->set_value(std::move(r)); });
  app.handle_invocation(std::move(inv));
  auto r = future.get();
  if (!r.ok()) std::abort();
  return r;
}

inline std::string call_module(shell::App& app, const std::string& cmd, nlohmann::json args) {
  return shell::write_json(*call_module_reply(app, cmd, std::move(args)));
}

}  // namespace zephyn::bench
