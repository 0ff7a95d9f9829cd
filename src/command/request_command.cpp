/*
 * Runs any backend request named by its request key for the front end, through the signed-in
 * session, and tells the windows to sign in again when the backend rejects that session.
 * im_request_command only builds a ReloginSink from the live application and hands off to
 * run_im_request, which takes any sink. A failure comes back as its error text; a success as the
 * response JSON, or null when the response carried none.
 */
#include "command/request_command.h"

#include <fmt/format.h>

#include "im_request_client/async_request.h"

namespace zephyn::command {

using im_request_client::ImRequestClient;

// Both lambdas capture the application by reference, so the sink must not outlive it.
ReloginSink relogin_sink_for(shell::App& app) {
  return ReloginSink{[&app](std::string_view label) { return app.get_window(label) != nullptr; },
                     [&app](std::optional<std::string_view> label) {
                       if (label) {
                         (void)app.emit_to(*label, "relogin", nullptr);
                       } else {
                         emit_relogin(app);
                       }
                     }};
}

void emit_relogin(shell::App& app) { (void)app.emit("relogin", nullptr); }

Awaitable<CommandResult> run_im_request(AppData data, std::string url,
                                        std::optional<nlohmann::json> body,
                                        std::optional<nlohmann::json> params, ReloginSink relogin) {
  // An unknown key fails here, before the session or the client is touched.
  auto kind = im_request_client::im_url_from_key(url);
  if (!kind) co_return Err(fmt::format("Invalid URL: {}", url));

  // Absent and null both mean none.
  if (body && body->is_null()) body.reset();
  if (params && params->is_null()) params.reset();
  // The lambda moves body and params out when it runs, so a second run would send them moved-from.
  auto send = [&](ImRequestClient& client) {
    return im_request_client::send_request(client, *kind, std::move(body), std::move(params));
  };
  const session::Session account = session_of(data);
  auto [result, uid] = co_await account.call_signed_in(std::move(send));

  if (!result) {
    // Relogin is only asked for when a user was signed in for the call (uid not empty) and the
    // error says so; any other failure just returns its text.
    if (!uid.empty() && result.error().asks_to_sign_in_again()) {
      if (relogin.has_window("home")) {
        relogin.emit("home");
      } else if (relogin.has_window("mobile-home")) {
        relogin.emit("mobile-home");
      } else {
        relogin.emit(std::nullopt);
      }
    }
    co_return Err(result.error().text());
  }
  // The success value is an optional JSON: an empty one becomes null.
  co_return result->has_value() ? std::move(**result) : nlohmann::json(nullptr);
}

Awaitable<CommandResult> im_request_command(AppData data, std::string url,
                                            std::optional<nlohmann::json> body,
                                            std::optional<nlohmann::json> params,
                                            const CommandContext& ctx) {
  return run_im_request(std::move(data), std::move(url), std::move(body), std::move(params),
                        relogin_sink_for(ctx.app()));
}

void register_request_commands(CommandRegistry& registry) {
  registry.add_async<&im_request_command>(command_name::im_request_command, arg<std::string, "url">,
                                          arg<std::optional<nlohmann::json>, "body">,
                                          arg<std::optional<nlohmann::json>, "params">, app_data);
}

}  // namespace zephyn::command
