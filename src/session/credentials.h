// Credentials: the one owner of the signed-in session's token pair. It holds the pair that
// requests carry and the user it belongs to, renews it at most once at a time, decides whose a
// pair is (the one ownership rule), and tells listeners when the pair changes. The request
// client reads the pair from here and keeps none; storing a pair goes through token_store.h.
//
// Thread-safe; its lock is held only to copy or replace values, never across I/O, so it sits
// below every other lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "im_request_client/im_request_client.h"

namespace zephyn::session {

// Why a call made for one user was not sent: the pair belongs to a user signed in since.
inline constexpr std::string_view kUserChangedText = "Signed-in user changed during the request";

// (access token, refresh token), each absent when none is held.
using TokenSnapshot = std::pair<std::optional<std::string>, std::optional<std::string>>;

// A pair to store and the user it belongs to.
struct TokenHandOver {
  std::string uid;
  std::string token;
  std::string refresh_token;
};

// What happened to the pair, as listeners hear it.
enum class PairChange {
  Installed,  // a sign-in or update_token put a pair in place
  Renewed,    // the refresh endpoint gave a new token
  Cleared,    // remove_tokens
};

class Credentials final : public im_request_client::TokenSource {
 public:
  // The refresh call: the backend's refresh endpoint unless a test gives its own.
  using Exchange =
      std::function<Result<im_request_client::RenewedPair, im_request_client::RequestError>(
          const im_request_client::ImRequestClient&, const std::optional<std::string>&)>;
  // Called after every change of the pair, on the thread that made it, with no lock held.
  using Listener = std::function<void(PairChange)>;

  explicit Credentials(Exchange exchange = {});
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // --- The pair requests carry ------------------------------------------------------------

  TokenSnapshot pair() const;
  // The access token alone (the real-time connection's sign-in).
  std::optional<std::string> access_token() const;
  // The user the pair belongs to; empty when no sign-in recorded one.
  std::string owner() const;
  // A sign-in or update_token: the pair and the user it belongs to.
  void install(std::string owner, std::optional<std::string> token,
               std::optional<std::string> refresh_token);
  // remove_tokens: no pair and no owner until the next install.
  void clear();

  // --- The pair the front end was given ---------------------------------------------------

  // What a sign-in or update_token last handed to the front end, which get_user_tokens
  // answers: renewals and clear() leave it as it was. Empty texts at start.
  struct Issued {
    std::string token;
    std::string refresh_token;
  };
  Issued issued() const;
  void issue(std::string token, std::string refresh_token);

  // --- Whose the pair is ------------------------------------------------------------------

  // The one ownership rule: a pair may be sent, and kept, on behalf of `uid` unless a sign-in
  // recorded it for another user.
  bool belongs_to(std::string_view uid) const;
  // What a call made for `uid` has to store once it is done: the pair, when `uid` is not
  // empty, both tokens are present, one of them differs from `before` (taken when the call
  // began) and the pair belongs to `uid`. Read while the caller still holds the request
  // client, so that a later sign-in's pair is never taken for this user's.
  std::optional<TokenHandOver> hand_over(const TokenSnapshot& before, const std::string& uid) const;

  // --- Listeners --------------------------------------------------------------------------

  void subscribe(Listener listener);
  // The current access token when `token` is one that the pair of the current owner carried
  // since that owner's pair was installed (a renewal or a new install for the same user
  // replaced it); none for any other token, or when there is no current token.
  std::optional<std::string> successor_of(const std::optional<std::string>& token) const;

  // --- The request client's side ----------------------------------------------------------

  Use token_for_request() const override;
  Result<void, im_request_client::RequestError> renew_after(
      const im_request_client::ImRequestClient& client, std::uint64_t seen) override;
  // How many callers wait for the renewal under way.
  std::size_t waiting_for_renewal() const;

 private:
  // One renewal under way; the callers that wait for it share its outcome.
  struct Flight {
    bool done = false;
    std::optional<im_request_client::RequestError> error;
  };

  // The ownership rule itself (locked).
  bool belongs_to_locked(std::string_view uid) const { return owner_.empty() || owner_ == uid; }
  // Records `token` as one the current owner's pair carried (locked).
  void remember_locked(const std::optional<std::string>& token);
  void notify(PairChange change);

  Exchange exchange_;
  mutable std::mutex mu_;
  std::condition_variable landed_;
  std::string owner_;
  std::optional<std::string> token_;
  std::optional<std::string> refresh_token_;
  std::uint64_t version_ = 0;
  std::shared_ptr<Flight> flight_;
  std::size_t waiting_ = 0;
  Issued issued_;
  std::deque<std::string> lineage_;  // the owner's earlier access tokens, newest last
  std::vector<Listener> listeners_;
};

}  // namespace zephyn::session
