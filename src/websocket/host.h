// What the WebSocket client needs of the application: emitting front-end events (to every
// window, or to one label) and the message synchronisation run after a reconnection.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/result.h"

namespace zephyn::shell {
class App;
}

namespace zephyn::websocket {

class ClientHost {
 public:
  virtual ~ClientHost() = default;
  virtual Result<void, std::string> emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual Result<void, std::string> emit_to(std::string_view label, std::string_view event,
                                            const nlohmann::json& payload) = 0;
  virtual Awaitable<Result<void, std::string>> sync_messages() = 0;
};

// The synchronisation after a reconnection, given the application (its AppData).
using MessageSync = std::function<Awaitable<Result<void, std::string>>(shell::App&)>;

// Sets the synchronisation every client made by the commands uses; the program's wiring
// calls it once at start. Unset, the synchronisation fails with a text saying so.
void set_message_sync(MessageSync sync);
MessageSync message_sync();

// A host over a live application; app must outlive the clients using it.
std::shared_ptr<ClientHost> app_host(shell::App& app, MessageSync sync);

}  // namespace zephyn::websocket
