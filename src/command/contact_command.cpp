/*
 * Serves the conversation list and the hide toggle, and merges overlapping background contact
 * refreshes. run_list_contacts answers from the stored rows when there are any and then hands a
 * refresh to sync_contacts_in_background; with none it calls fetch_and_store_contacts inside the
 * call. Background refreshes share one ContactSyncs registry. sync_contacts_in_background claims
 * or queues a slot keyed by database identity and user, and sync_loop runs the fetch again while
 * its slot is marked queued. The loop erases the slot under the registry mutex when it stops, and
 * wait_idle waits for that. run_hide_contact changes the backend before the stored row.
 */
#include "command/contact_command.h"

#include <utility>

#include "base/log.h"
#include "repository/im_contact_repository.h"
#include "shell/ipc.h"

namespace zephyn::command {

using entity::im_contact::Model;
using im_request_client::ImUrl;

// Pairs room_id and hide with the camelCase names used in the JSON; the table is built once, on
// the first call.
const json::RecordInfo& describe(json::Tag<HideContactRequest>) {
  static const json::RecordInfo info =
      json::record("HideContactRequest", {json::field<&HideContactRequest::room_id>("roomId"),
                                          json::field<&HideContactRequest::hide>("hide")});
  return info;
}

Awaitable<AppResult<std::vector<Model>>> fetch_and_store_contacts(CallOwner owner,
                                                                  session::Session handles) {
  // The exchange can fail outright, and that error is passed up unchanged. It can also succeed
  // with no data, which the next check turns into its own error.
  auto fetched = co_await session::exchange<std::vector<Model>>(
      handles, owner, ImUrl::GetContactList, std::string("{}"), std::nullopt);
  if (!fetched) co_return Err(std::move(fetched).error());
  if (!*fetched) co_return Err(AppError::wrapped("Failed to get contact data"));
  std::vector<Model> list = std::move(**fetched);
  // An empty list never empties the stored one.
  if (list.empty()) co_return list;

  // Without a store lock the fetched list is still returned, only not stored. A failed replace, by
  // contrast, fails the whole call even though the list was fetched.
  auto db = co_await handles.lock_for_store(owner, kContactCommandTarget);
  if (!db) co_return list;
  auto store = [&] { return repository::replace_contacts(**db, owner.uid, list); };
  auto stored = co_await blocking(std::move(store));
  if (!stored) co_return Err(std::move(stored.error()));
  co_return list;
}

// --- Background refreshes, coalesced ---------------------------------------------------

namespace {

using SyncKey = ContactSyncs::Key;

// Called with the registry locked.
void erase_slot(ContactSyncs& r, const SyncKey& key) {
  // Waiters are woken only when the map becomes empty, which is the condition wait_idle's
  // predicate checks.
  r.slots.erase(key);
  if (r.slots.empty()) r.idle.notify_all();
}

// Frees the slot when the loop's frame is destroyed unfinished (the runtime stopped).
struct SlotRelease {
  ContactSyncs& r;
  SyncKey key;
  // Cleared by sync_loop once it has erased the slot itself under the lock, so the destructor
  // never erases a slot that a newer loop has since claimed for the same key.
  bool armed = true;
  ~SlotRelease() {
    if (!armed) return;
    std::lock_guard lock(r.mu);
    erase_slot(r, key);
  }
};

Awaitable<void> run_one_sync(CallOwner owner, session::Session handles) {
  auto done = co_await fetch_and_store_contacts(std::move(owner), std::move(handles));
  if (!done)
    logging::error(kContactCommandTarget, "Background contact sync failed: {}",
                   done.error().text());
}

// Holding the shared_ptr keeps the registry alive as long as this coroutine. Each pass runs one
// fetch. Requests that arrive meanwhile only set queued and leave their owner and handles in the
// slot, and the next pass takes those.
Awaitable<void> sync_loop(std::shared_ptr<ContactSyncs> syncs, SyncKey key, CallOwner owner,
                          session::Session handles) {
  ContactSyncs& r = *syncs;
  SlotRelease release{r, key};
  for (;;) {
    // owner and handles are moved into the run and refilled from the slot before any further pass
    // reads them.
    co_await run_one_sync(std::move(owner), std::move(handles));
    std::lock_guard lock(r.mu);
    auto it = r.slots.find(key);
    if (it == r.slots.end() || !it->second.queued) {
      // Under the lock, so that a request arriving now starts a new loop instead of queueing.
      erase_slot(r, key);
      release.armed = false;
      co_return;
    }
    it->second.queued = false;
    owner = it->second.owner;
    handles = it->second.handles;
  }
}

}  // namespace

// Example: three calls for one user and database arrive while nothing runs. The first creates the
// slot and spawns the loop. The second and third only set queued and overwrite owner and handles.
// The loop therefore runs twice, and the second run uses the third call's owner.
void sync_contacts_in_background(boost::asio::any_io_executor ex,
                                 std::shared_ptr<ContactSyncs> syncs, CallOwner owner,
                                 session::Session handles) {
  // The database identity is part of the key, so the same uid on two different databases gets two
  // independent slots.
  SyncKey key{handles.db_identity(), owner.uid};
  {
    ContactSyncs& r = *syncs;
    std::lock_guard lock(r.mu);
    auto [it, fresh] = r.slots.try_emplace(key);
    if (!fresh) {
      it->second.queued = true;
      it->second.owner = std::move(owner);
      it->second.handles = std::move(handles);
      return;
    }
    // The loop gets the originals as arguments. The slot's copies are read only after a queued
    // request has overwritten them.
    it->second.owner = owner;
    it->second.handles = handles;
  }
  spawn(std::move(ex),
        sync_loop(std::move(syncs), std::move(key), std::move(owner), std::move(handles)));
}

bool ContactSyncs::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  // Returns true at once when no slot exists, and the predicate also guards against spurious
  // wake-ups. false means slots were still present at the time-out.
  return idle.wait_for(lock, timeout, [&] { return slots.empty(); });
}

// --- Commands --------------------------------------------------------------------------

Awaitable<CommandResult> run_list_contacts(AppData data, std::shared_ptr<ContactSyncs> syncs) {
  logging::info(kContactCommandTarget, "Querying all conversation list:");
  const session::Session handles = session_of(data);
  CallOwner owner;
  owner.uid = co_await handles.signed_in_uid();

  // Initialised as an error only so it can be declared outside the read scope below.
  Result<std::vector<Model>, DbError> stored = Err(DbError{});
  {
    // The read guard lives only in this block, so the database is no longer held while the backend
    // is asked or a background refresh starts.
    auto db = co_await data.db->read();
    owner.db_path = db->path();
    logging::info(kContactCommandTarget, "Querying database to get all conversations");
    auto select = [&] { return repository::find_contacts_by_login_uid(*db, owner.uid); };
    stored = co_await blocking(std::move(select));
  }

  // A failed selection is not shown: the list is fetched instead.
  if (stored && !stored->empty()) {
    logging::info(kContactCommandTarget, "Returning {} contacts from local SQLite", stored->size());
    // The refresh is spawned on this coroutine's executor and not awaited, so the reply goes out
    // with the stored rows while newer ones are fetched.
    auto ex = co_await boost::asio::this_coro::executor;
    sync_contacts_in_background(std::move(ex), std::move(syncs), owner, handles);
    co_return shell::raw_json(json::encode(*stored));
  }

  logging::info(kContactCommandTarget, "No local contacts, fetching from network");
  // With no stored rows the list is fetched and stored inside the call. An empty fetched list is
  // returned as an empty array, and nothing is stored.
  auto fetched = co_await fetch_and_store_contacts(owner, handles);
  if (!fetched) {
    const std::string text = fetched.error().text();
    logging::error(kContactCommandTarget, "Failed to get contact list: {}", text);
    co_return Err(text);
  }
  co_return shell::raw_json(json::encode(*fetched));
}

Awaitable<CommandResult> run_hide_contact(AppData data, HideContactRequest req) {
  logging::info(kContactCommandTarget, "Hide contact: room_id={}, hide={}", req.room_id, req.hide);
  const session::Session handles = session_of(data);
  // begin_call supplies the owner used both for the backend exchange and for the store lock.
  const CallOwner owner = co_await handles.begin_call();

  auto fail = [](std::string text) -> CommandResult {
    logging::error(kContactCommandTarget, "Failed to hide contact: {}", text);
    return Err(std::move(text));
  };

  auto sent = co_await session::exchange<bool>(handles, owner, ImUrl::SetHide, json::encode(req),
                                               std::nullopt);
  if (!sent) co_return fail(sent.error().text());
  // true and false both mean the backend took the change; only a missing `data` refuses it.
  if (!*sent) co_return fail("Failed to hide contact");

  // Without a store lock the reply is still null, and the backend holds the change while the local
  // row does not. A failed local update reports an error even though the backend already accepted
  // the change.
  auto db = co_await handles.lock_for_store(owner, kContactCommandTarget);
  if (!db) co_return nlohmann::json(nullptr);
  auto update = [&] {
    return repository::update_contact_hide_status(**db, req.room_id, req.hide, owner.uid);
  };
  auto updated = co_await blocking(std::move(update));
  if (!updated) co_return fail(updated.error().text());
  co_return nlohmann::json(nullptr);
}

namespace {

Awaitable<CommandResult> list_contacts(AppData data, CommandContext ctx) {
  // The ContactSyncs service found in the command context becomes the registry for any background
  // refresh this listing starts.
  co_return co_await run_list_contacts(std::move(data), ctx.services().find<ContactSyncs>());
}

}  // namespace

void register_contact_commands(CommandRegistry& registry) {
  registry.add_async<&list_contacts>(command_name::list_contacts_command);
  registry.add_async<&run_hide_contact>(command_name::hide_contact_command,
                                        arg<HideContactRequest, "data">, app_data);
}

}  // namespace zephyn::command
