/*
 * Adapts the shell application to ClientHost: events go to its emit and emit_to with errors marked
 * InvalidArgument, and message synchronisation calls the MessageSync given at construction.
 */
#include "websocket/host.h"

#include "shell/app.h"

namespace zephyn::websocket {
namespace {

class AppHost final : public ClientHost {
 public:
  AppHost(shell::App& app, MessageSync sync) : app_(&app), sync_(std::move(sync)) {}

  // The application refuses an event only for its name or its payload.
  AppResult<> emit(std::string_view event, const nlohmann::json& payload) override {
    return with_kind(app_->emit(event, payload), AppError::Kind::InvalidArgument);
  }
  AppResult<> emit_to(std::string_view label, std::string_view event,
                      const nlohmann::json& payload) override {
    return with_kind(app_->emit_to(label, event, payload), AppError::Kind::InvalidArgument);
  }
  Awaitable<AppResult<>> sync_messages() override {
    // An empty MessageSync yields NotInitialised instead of being called.
    if (!sync_)
      co_return fail(AppError::Kind::NotInitialised, "message synchronisation is not wired");
    co_return co_await sync_(*app_);
  }

 private:
  // Not owned: the application must outlive this host.
  shell::App* app_;
  MessageSync sync_;
};

}  // namespace

std::shared_ptr<ClientHost> app_host(shell::App& app, MessageSync sync) {
  return std::make_shared<AppHost>(app, std::move(sync));
}

}  // namespace zephyn::websocket
