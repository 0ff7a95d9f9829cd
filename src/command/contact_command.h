// The conversation list: answered from the stored contacts when there are any (and then
// refreshed from the backend in the background), else fetched and stored inside the call;
// and hiding or showing one conversation, on the backend first and then in the stored row.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "base/json.h"
#include "context/command_registry.h"
#include "entity/src/im_contact.h"
#include "session/backend_exchange.h"

namespace zephyn::command {

using session::CallOwner;

inline constexpr std::string_view kContactCommandTarget =
    "zephyn_app_lib::command::contact_command";

// Argument `data` of hide_contact_command; also the backend's request body.
struct HideContactRequest {
  std::string room_id;
  bool hide = false;
};
const json::RecordInfo& describe(json::Tag<HideContactRequest>);

// Asks the backend for the contact list of `owner` and, when it is not empty, replaces the
// stored contacts of that user with it in one transaction. Returns the list as fetched.
Awaitable<AppResult<std::vector<entity::im_contact::Model>>> fetch_and_store_contacts(
    CallOwner owner, session::Session handles);

// The background contact refreshes of one application: one slot per user and database handle
// (the handle is part of the key, so two databases never share a slot).
class ContactSyncs {
 public:
  // Waits until no background refresh runs or waits; false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout);

  struct Slot {
    bool queued = false;
    CallOwner owner;  // of the latest request; the queued run uses it
    session::Session handles;
  };
  using Key = std::pair<const void*, std::string>;
  std::mutex mu;
  std::condition_variable idle;
  std::map<Key, Slot> slots;
};

// Starts a background refresh of `owner`'s contacts on `ex`. Refreshes are coalesced per user
// and database: at most one runs and one waits; a request that finds one waiting adds nothing.
// The waiting one runs after the running one ends, so the latest list is the one stored.
void sync_contacts_in_background(boost::asio::any_io_executor ex,
                                 std::shared_ptr<ContactSyncs> syncs, CallOwner owner,
                                 session::Session handles);

// The conversation list; a background refresh it starts is one of `syncs`.
Awaitable<CommandResult> run_list_contacts(AppData data, std::shared_ptr<ContactSyncs> syncs);
Awaitable<CommandResult> run_hide_contact(AppData data, HideContactRequest req);

// Adds list_contacts_command and hide_contact_command (argument `data`).
void register_contact_commands(CommandRegistry& registry);

}  // namespace zephyn::command
