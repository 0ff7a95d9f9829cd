// What the WebSocket client needs of the application: emitting front-end events (to every
// window, or to one label) and the message synchronisation run after a reconnection.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/error.h"
#include "base/result.h"
#include "context/app_data.h"

namespace zephyn::shell {
class App;
}

namespace zephyn::websocket {

class ClientHost {
 public:
  virtual ~ClientHost() = default;
  virtual AppResult<> emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual AppResult<> emit_to(std::string_view label, std::string_view event,
                              const nlohmann::json& payload) = 0;
  virtual Awaitable<AppResult<>> sync_messages() = 0;
};

// A host over a live application; app must outlive the clients using it.
std::shared_ptr<ClientHost> app_host(shell::App& app, MessageSync sync);

}  // namespace zephyn::websocket
