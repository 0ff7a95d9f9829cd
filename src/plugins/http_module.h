// The "http" module: requests the page makes itself (link previews, images) through fetch,
// fetch_send, fetch_read_body, fetch_cancel and fetch_cancel_body. Requests and bodies are
// held by rid in the calling webview's resource table, so a webview that goes frees its
// transfers; every transfer runs on the module's one fetch loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "manifest/permissions.h"
#include "page_fetch/page_fetch.h"
#include "shell/core_modules.h"

namespace zephyn {

class HttpModule : public shell::Module {
 public:
  // The URL scope a call may reach (the first hop and every redirect).
  using ScopeOf = std::function<manifest::ResolvedScope(const shell::Invocation&)>;

  // The scope of the permission table; the request client's connect and idle time-outs.
  explicit HttpModule(const manifest::PermissionTable& table);
  HttpModule(ScopeOf scope_of, page_fetch::HttpClientOptions options,
             page_fetch::FetchLoop::Limits limits = {});
  ~HttpModule() override;

  std::string_view name() const override { return "http"; }
  void invoke(shell::App& app, shell::Invocation& inv, std::string_view command) override;
  bool provides(std::string_view command) const override { return commands_.provides(command); }

  // Transfers on the loop now.
  std::size_t running() const { return loop_->running(); }
  bool wait_until_running(std::size_t n, std::chrono::milliseconds timeout) const {
    return loop_->wait_until_running(n, timeout);
  }

 private:
  ScopeOf scope_of_;
  std::unique_ptr<page_fetch::FetchLoop> loop_;
  shell::TableModule commands_{"http"};
};

}  // namespace zephyn
