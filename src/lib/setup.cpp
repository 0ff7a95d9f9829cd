#include "lib/setup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>

#include "base/async.h"
#include "base/log.h"
#include "command/contact_command.h"
#include "command/message_command.h"
#include "command/oauth_command.h"
#include "command/upload_command.h"
#include "command/user_command.h"
#include "context/app_data.h"
#include "desktops/common_cmd.h"
#include "desktops/directory_scanner.h"
#include "desktops/init.h"
#include "desktops/tray.h"
#include "desktops/window_payload.h"
#include "lib/init.h"
#include "lib/logout.h"
#include "media_ipc/helper_prestart.h"
#include "message_store/message_sync.h"
#include "plugins/fs_module.h"
#include "shell/app.h"
#include "shell/heap_release.h"
#include "websocket/client.h"
#include "websocket/host.h"

namespace zephyn {
namespace {

constexpr std::string_view kTrayTarget = desktops::kTrayLogTarget;
constexpr std::string_view kInitTarget = desktops::kInitLogTarget;

// The synchronisation after a WebSocket reconnection: the signed-in user's messages, in the
// background, not a full run; the run's own cooldown and single-run guard apply.
Awaitable<AppResult<>> sync_after_ws_reconnect(
    AppData data, std::shared_ptr<message_store::MessageSyncState> sync_state) {
  std::optional<command::SyncMessagesParam> param(std::in_place);
  param->async_data = true;
  param->full_sync = false;
  co_return co_await command::sync_user_messages(std::move(param), std::move(data), *sync_state);
}

// Runs init_app_data on a loop of this (the main) thread, which waits for it anyway. The
// runtime's workers are not needed to reach the first window, so they start with the first
// task spawned on them instead; the blocking steps go to a pool of the loop's own, whose
// threads are joined before the loop goes (one may still be waking it after the last step).
AppResult<AppDataCore> wait_for_init(shell::App& app) {
  std::optional<AppResult<AppDataCore>> result;
  boost::asio::io_context loop(1);
  boost::asio::co_spawn(
      loop,
      [](shell::App& app, std::optional<AppResult<AppDataCore>>& out) -> Awaitable<void> {
        try {
          out.emplace(co_await init_app_data(app));
        } catch (const std::exception& e) {
          out.emplace(Err(AppError::wrapped(e.what())));
        }
      }(app, result),
      boost::asio::detached);
  loop.run();
  if (!result) return Err(AppError::wrapped("application data initialisation did not finish"));
  return std::move(*result);
}

// How long after ready the media helper is started ahead of use: long enough that a short run
// (a test, a program started only to hand over to a running one) never pays for a helper.
// ZEPHYN_MEDIA_PRESTART_MS sets it; "off" starts none ahead.
std::optional<std::chrono::milliseconds> media_prestart_delay(const shell::App& app) {
  constexpr std::string_view kName = "ZEPHYN_MEDIA_PRESTART_MS";
  std::optional<std::string> value;
  if (app.context().env) {
    value = app.context().env(kName);
  } else if (const char* v = std::getenv(kName.data())) {
    value = v;
  }
  std::chrono::milliseconds delay{3000};
  if (!value) return delay;
  if (*value == "off") return std::nullopt;
  long long ms = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), ms);
  if (ec == std::errc() && end == value->data() + value->size() && ms >= 0) {
    delay = std::chrono::milliseconds(ms);
  }
  return delay;
}

void prestart_media_helper(shell::App& app, Services& services) {
  auto delay = media_prestart_delay(app);
  if (!delay) return;
  services.get<Registered<media_ipc::HelperPrestart>>().set(
      std::make_shared<media_ipc::HelperPrestart>(
          services.get<media_ipc::MediaHelper>(), *delay, [](const auto& result) {
            // Start-up is long over by now, and the warm-up's answer has been read.
            shell::release_heap_after_start_up();
            if (result) {
              logging::info(kAppTarget, "Media helper started ahead of its first use");
            } else {
              logging::warn(kAppTarget, "Media helper could not be started ahead of use: {}",
                            result.error().cause);
            }
          }));
}

}  // namespace

std::shared_ptr<Services> make_services() {
  // In the order of their use at exit: the sound threads still call the media helper until they
  // are joined, so the helper is provided first and goes last.
  auto services = std::make_shared<Services>();
  services->provide(std::make_shared<media_ipc::MediaHelper>());
  auto sync_state = std::make_shared<message_store::MessageSyncState>();
  services->provide(sync_state);
  services->provide(std::make_shared<websocket::WsClients>());
  services->provide(std::make_shared<desktops::Playbacks>());
  services->provide(std::make_shared<desktops::ScanStopRegistry>());
  services->provide(std::make_shared<desktops::WindowPayloads>());
  // Shared by both upload commands.
  services->provide(std::make_shared<command::UploadSlots>(command::kMaxConcurrentUploads));
  services->provide(std::make_shared<command::ContactSyncs>());
  services->provide(std::make_shared<ReconnectSync>(ReconnectSync{[sync_state](AppData data) {
    return sync_after_ws_reconnect(std::move(data), sync_state);
  }}));
  // Handed over by the setup hook.
  services->provide(std::make_shared<Registered<command::SignInDependencies>>());
  services->provide(std::make_shared<Registered<command::OAuthServerState>>());
  services->provide(std::make_shared<Registered<media_ipc::HelperPrestart>>());
  return services;
}

bool is_app_state_ready(const Services& services) { return services.app_data.get() != nullptr; }

void on_window_event(shell::App& app, Services& services, shell::WindowEvent& e) {
  desktops::handle_window_event(app, services, e);
  // A window's payload goes with the window, so the map cannot grow for ever.
  if (e.kind == shell::WindowEventKind::Destroyed)
    services.get<desktops::WindowPayloads>().forget(e.label);
}

std::string tray_tooltip(const std::vector<std::string>& languages) {
  if (!languages.empty()) {
    const std::string& first = languages.front();
    if (first.size() >= 2 && std::tolower(static_cast<unsigned char>(first[0])) == 'z' &&
        std::tolower(static_cast<unsigned char>(first[1])) == 'h') {
      return "Quillet";
    }
  }
  return "Zephyn";
}

Result<void, std::string> setup_app(shell::App& app, Services& services) {
  // 1. The settings folder becomes readable by the page (the folder and its direct entries).
  if (auto* fs = app.module_as<FsModule>("fs")) {
    auto resource_dir = app.path().resource_dir();
    auto allowed = resource_dir ? fs->scope().allow_directory(*resource_dir / "configuration",
                                                              false, manifest::ScopeAccess::Write)
                                : Result<void, std::string>(Err(resource_dir.error()));
    if (!allowed)
      logging::warn(kAppTarget, "Failed to allow configuration directory: {}", allowed.error());
  } else {
    logging::warn(kAppTarget, "Failed to allow configuration directory: {}",
                  "the fs module is not registered");
  }

  // 2.
  app.listen("logout", [&app](const shell::Event& e) { on_logout_event(app, e); });

  // 3-4.
  auto core = wait_for_init(app);
  if (!core) {
    logging::error(kAppTarget, "Failed to initialize application data: {}", core.error().text());
    return Err(fmt::format("Failed to initialize app data: {}", core.error().text()));
  }

  // 5-6. Sign-ins synchronise messages; everything the commands need is handed over before
  // AppData, whose registration makes the state ready.
  auto sync_state = services.find<message_store::MessageSyncState>();
  services.get<Registered<command::SignInDependencies>>().set(
      std::make_shared<command::SignInDependencies>(command::SignInDependencies{
          [sync_state](std::string uid, im_request_client::ImRequestClient& client,
                       const session::Credentials& credentials,
                       const configuration::DatabaseConnection& db, bool async_data,
                       bool full_sync) {
            return message_store::check_init_and_sync_messages_in(
                *sync_state, std::move(uid), client, credentials, db, async_data, full_sync);
          }}));
  services.get<Registered<command::OAuthServerState>>().set(
      std::make_shared<command::OAuthServerState>());
  websocket::follow_credentials(
      core->credentials, app.runtime(),
      [clients = services.find<websocket::WsClients>()] { return clients->existing(); });
  auto data = std::make_shared<AppData>(
      AppData{std::move(*core), std::make_shared<AsyncMutex<std::monostate>>(),
              std::make_shared<AsyncMutex<std::map<std::string, Task>>>()});

  // 7-8.
  services.app_data.set(std::move(data));
  if (auto r = app.emit("app-state-ready", nullptr); !r) {
    logging::warn(kAppTarget, "Failed to emit app-state-ready event: {}", r.error());
  }
  prestart_media_helper(app, services);

  // 9.
  auto icon = app.default_window_icon();
  if (!icon || !icon->valid()) {
    logging::error(kTrayTarget, "Default window icon not found");
    return Err(std::string("未找到默认窗口图标"));
  }

  // 10. Without a tray icon the program still runs.
  shell::TrayOptions tray;
  tray.id = "tray";
  tray.icon = *icon;
  tray.tooltip = tray_tooltip(app.preferred_languages());
  tray.on_event = &desktops::handle_tray_icon_event;
  (void)app.create_tray(std::move(tray));
  return {};
}

void on_second_instance(shell::App& app, const std::vector<std::string>&, const std::string&) {
  auto home = app.get_window("home");
  if (!home) return;
  if (auto r = home->show(); !r)
    logging::warn(kInitTarget, "Failed to show home window: {}", r.error());
  if (auto r = home->unminimize(); !r)
    logging::warn(kInitTarget, "Failed to unminimize home window: {}", r.error());
  if (auto r = home->set_focus(); !r)
    logging::warn(kInitTarget, "Failed to focus home window: {}", r.error());
}

}  // namespace zephyn
