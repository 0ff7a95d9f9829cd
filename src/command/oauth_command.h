// The local sign-in callback listener. A sign-in in the outside browser ends with a redirect
// to 127.0.0.1:36677; start_oauth_server (re)starts the listener with a fresh random secret
// and replies the port and the secret. The listener serves up to 256 connections at once,
// each with its own read time-out; when all are taken, a newcomer closes the oldest connection
// that has sent nothing, and every request that has arrived is answered. The kernel holds a
// connection back until its request arrives (or for about three seconds when none does), so a
// callback is accepted with its request and silent connections never push it out. It answers 400
// unless the request carries the secret, and hands the backend's token pair ("oauth-token") or a
// Gitee authorisation code ("gitee-auth-code") to the front end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/error.h"
#include "base/result.h"
#include "context/command_registry.h"

namespace zephyn::command {

inline constexpr std::string_view kOAuthLogTarget = "zephyn_app_lib::command::oauth_command";
inline constexpr std::uint16_t kOAuthPort = 36677;

// Managed state: the running listener's task, so that the next start can stop it. The
// secret is not kept here; only the listener holds it.
struct OAuthServerState {
  std::mutex mu;
  std::optional<Task> server_task;
};

struct OAuthServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = kOAuthPort;  // 0 lets the system choose (tests)
  Clock* clock = nullptr;           // null: the system clock
  // A connection that sends nothing for this long is closed.
  Clock::Duration read_timeout = std::chrono::seconds(10);
  Clock::Duration retry_delay = std::chrono::milliseconds(200);
};

struct OAuthServerStart {
  std::uint16_t port = 0;
  std::string secret;
};

// Emits an event to every window and native listener.
using OAuthEmit = std::function<AppResult<>(std::string_view event, const nlohmann::json& payload)>;

// The command: no arguments; replies {"port", "secret"} or the failure text.
Awaitable<CommandResult> start_oauth_server(CommandContext ctx);

// The work of the command: stops the listener stored in `state`, binds a new one (a second
// try after retry_delay), makes the secret, starts the listener task on `ex` and stores it.
Awaitable<AppResult<OAuthServerStart>> start_oauth_listener(OAuthServerState& state,
                                                            boost::asio::any_io_executor ex,
                                                            OAuthEmit emit,
                                                            OAuthServerOptions options);

// What the listener does with one request text: the reply bytes and the event, if any.
struct OAuthCallbackOutcome {
  std::string reply;
  std::optional<std::pair<std::string, std::string>> event;  // name, payload text
};
OAuthCallbackOutcome handle_oauth_callback(std::string_view request_text, std::string_view secret);

// The value after the first "name" (which includes its "="), up to the next "&" or space
// or the end; empty when the name does not occur. Case-sensitive, never decoded.
std::string_view oauth_param(std::string_view request_text, std::string_view name_eq);

// A version-4 UUID from the system's random source, lowercase and hyphenated.
AppResult<std::string> make_oauth_secret();

// Exact comparison that takes the same time wherever the first difference is.
bool secret_matches(std::string_view given, std::string_view secret);

// `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

inline constexpr std::string_view kOAuthBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n\r\ninvalid or missing "
    "secret";
inline constexpr std::string_view kOAuthPlainOk = "HTTP/1.1 200 OK\r\n\r\n";
inline constexpr std::string_view kOAuthSuccessPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
    "<div "
    "style='display:flex;flex-direction:column;align-items:center;justify-content:center;height:"
    "100vh;"
    "font-family:sans-serif;'><h1>登录成功</h1><p>您可以关闭此窗口返回应用。</p></div>"
    "<script>setTimeout(function(){window.close()}, 2000);</script>";

// Adds this module's front-end commands.
void register_oauth_commands(CommandRegistry& registry);

}  // namespace zephyn::command
