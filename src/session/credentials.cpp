/*
 * Keeps one user's access and refresh tokens under a single mutex, with a version counter that
 * each install, clear and applied renewal raises. A request takes the token together with its
 * version (token_for_request). When a request needs a new token, it calls renew_after with the
 * version it saw; one renewal runs at a time, and callers that arrive meanwhile wait for it and
 * share its outcome. Replaced tokens of the same owner go into a bounded lineage, so successor_of
 * can map an older token to the current one. Listeners are told of each change only after the lock
 * is released.
 */
#include "session/credentials.h"

#include <algorithm>

namespace zephyn::session {

using im_request_client::ImRequestClient;
using im_request_client::RequestError;

namespace {

// Enough for the renewals of one sign-in; an older token no connection still uses.
constexpr std::size_t kLineageLength = 16;

}  // namespace

Credentials::Credentials(Exchange exchange)
    : exchange_(exchange ? std::move(exchange)
                         : Exchange(&im_request_client::exchange_refresh_token)) {}

TokenSnapshot Credentials::pair() const {
  std::lock_guard lock(mu_);
  return {token_, refresh_token_};
}

std::optional<std::string> Credentials::access_token() const {
  std::lock_guard lock(mu_);
  return token_;
}

std::string Credentials::owner() const {
  std::lock_guard lock(mu_);
  return owner_;
}

void Credentials::install(std::string owner, std::optional<std::string> token,
                          std::optional<std::string> refresh_token) {
  {
    std::lock_guard lock(mu_);
    // Another user's tokens are no successors of this one's.
    if (owner == owner_) {
      remember_locked(token_);
    } else {
      lineage_.clear();
    }
    owner_ = std::move(owner);
    token_ = std::move(token);
    refresh_token_ = std::move(refresh_token);
    ++version_;
  }
  // notify takes mu_ itself, so it runs only after the scoped lock has ended.
  notify(PairChange::Installed);
}

void Credentials::clear() {
  {
    std::lock_guard lock(mu_);
    lineage_.clear();
    owner_.clear();
    token_.reset();
    refresh_token_.reset();
    ++version_;
  }
  notify(PairChange::Cleared);
}

Credentials::Issued Credentials::issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

// Sets issued_ only: the version stays the same and no listener is told.
void Credentials::issue(std::string token, std::string refresh_token) {
  std::lock_guard lock(mu_);
  issued_ = Issued{std::move(token), std::move(refresh_token)};
}

bool Credentials::belongs_to(std::string_view uid) const {
  std::lock_guard lock(mu_);
  return belongs_to_locked(uid);
}

std::optional<TokenHandOver> Credentials::hand_over(const TokenSnapshot& before,
                                                    const std::string& uid) const {
  if (uid.empty()) return std::nullopt;  // nobody to store it for
  std::lock_guard lock(mu_);
  if (!token_ || !refresh_token_) return std::nullopt;
  // A pair still equal to the one seen before the call was not renewed, so there is nothing new to
  // store.
  if (token_ == before.first && refresh_token_ == before.second) return std::nullopt;
  if (!belongs_to_locked(uid)) return std::nullopt;
  return TokenHandOver{uid, *token_, *refresh_token_};
}

void Credentials::subscribe(Listener listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

std::optional<std::string> Credentials::successor_of(
    const std::optional<std::string>& token) const {
  if (!token) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!token_) return std::nullopt;
  if (token == token_) return token_;
  // For example, if A was renewed to B and then to C, successor_of(A) gives C, as long as A is
  // among the last kLineageLength tokens remembered.
  if (std::find(lineage_.begin(), lineage_.end(), *token) == lineage_.end()) return std::nullopt;
  return token_;
}

im_request_client::TokenSource::Use Credentials::token_for_request() const {
  std::lock_guard lock(mu_);
  return Use{token_, version_};
}

Result<void, RequestError> Credentials::renew_after(const ImRequestClient& client,
                                                    std::uint64_t seen) {
  std::unique_lock lock(mu_);
  // Each pass either finds the pair changed since `seen` or a renewal to wait for; a waiter
  // whose renewal failed shares the failure.
  while (version_ == seen && flight_) {
    auto flight = flight_;
    ++waiting_;
    landed_.wait(lock, [&] { return flight->done; });
    --waiting_;
    if (flight->error) return Err(*flight->error);
  }
  // The pair changed after the caller read it, so the caller only needs to retry with the current
  // token and no renewal is started.
  if (version_ != seen) return {};

  auto flight = std::make_shared<Flight>();
  flight_ = flight;
  const std::uint64_t started = version_;
  const std::optional<std::string> refresh = refresh_token_;
  // The exchange runs unlocked so that other threads can still read the pair and queue behind
  // flight_ as waiters.
  lock.unlock();
  auto renewed = exchange_(client, refresh);
  lock.lock();

  bool applied = false;
  if (!renewed) {
    flight->error = renewed.error();
  } else if (version_ == started) {
    // A pair installed or cleared meanwhile is newer than this renewal, whose result belonged
    // to the pair it replaced: it is dropped.
    remember_locked(token_);
    token_ = std::move(renewed->token);
    // A reply without a refresh token keeps the stored one.
    if (renewed->refresh_token) refresh_token_ = std::move(renewed->refresh_token);
    ++version_;
    applied = true;
  }
  flight->done = true;
  // flight_ is cleared before waiters wake, so a later renew_after starts a new renewal instead of
  // finding this finished one.
  flight_.reset();
  lock.unlock();
  landed_.notify_all();
  if (applied) notify(PairChange::Renewed);
  if (!renewed) return Err(std::move(renewed.error()));
  return {};
}

std::size_t Credentials::waiting_for_renewal() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void Credentials::remember_locked(const std::optional<std::string>& token) {
  if (!token) return;
  lineage_.push_back(*token);
  while (lineage_.size() > kLineageLength) lineage_.pop_front();
}

void Credentials::notify(PairChange change) {
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mu_);
    // Listeners run on a copy, outside the lock, so a listener may call back into this object.
    listeners = listeners_;
  }
  for (const auto& listener : listeners) listener(change);
}

}  // namespace zephyn::session
