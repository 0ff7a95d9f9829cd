// The long-lived objects of one running application. src/lib makes them at start-up (it alone
// sees every module) and hands them down: command bodies reach them through their
// CommandContext, the rest of the program by parameter. The modules above this layer are only
// declared here, so that this header includes none of them; each user includes the one it needs.
#pragma once

#include <memory>
#include <mutex>

#include "context/app_data.h"

namespace zephyn {

namespace desktops {
class Playbacks;
class ScanStopRegistry;
class WindowPayloads;
}  // namespace desktops
namespace command {
struct SignInDependencies;
struct OAuthServerState;
class UploadSlots;
class ContactSyncs;
}  // namespace command
namespace media_ipc {
class MediaHelper;
class HelperPrestart;
}  // namespace media_ipc
namespace message_store {
class MessageSyncState;
}  // namespace message_store
namespace websocket {
class WsClients;
}  // namespace websocket

// A value the setup hook hands over once: empty until then; the first registration wins.
// Commands may read it from any thread while the main thread registers it.
template <class T>
class Registered {
 public:
  bool set(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

// Members go in reverse order of their destruction: the sound threads still call the media
// helper until they are joined, so the helper is declared first.
struct Services {
  // Made with the services.
  std::shared_ptr<media_ipc::MediaHelper> media_helper;
  std::shared_ptr<message_store::MessageSyncState> message_sync;
  std::shared_ptr<websocket::WsClients> ws_clients;
  std::shared_ptr<desktops::Playbacks> playbacks;
  std::shared_ptr<desktops::ScanStopRegistry> scans;
  std::shared_ptr<desktops::WindowPayloads> window_payloads;
  std::shared_ptr<command::UploadSlots> upload_slots;    // shared by both upload commands
  std::shared_ptr<command::ContactSyncs> contact_syncs;  // background contact refreshes

  // Handed over by the setup hook; AppData last, since its registration makes the state ready.
  Registered<command::SignInDependencies> sign_in;
  Registered<command::OAuthServerState> oauth_server;
  Registered<media_ipc::HelperPrestart> media_prestart;
  Registered<AppData> app_data;
};

}  // namespace zephyn
