// A page's call into a module of an application built in the benchmark's own process: the
// reply's value as the page would receive it written out. A benchmark measures only what
// works, so an error reply ends the run.
#pragma once

#include <cstdlib>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/app.h"

namespace zephyn::bench {

inline std::string call_module(shell::App& app, const std::string& cmd, nlohmann::json args) {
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
  return shell::write_json(*r);
}

}  // namespace zephyn::bench
