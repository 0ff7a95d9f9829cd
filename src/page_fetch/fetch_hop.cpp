/*
 * Sets up one HTTP hop on a libcurl easy handle and serves that handle's callbacks.
 * set_hop_options ties on_header, on_body and on_progress to the hop's FetchState. on_header
 * gathers each head's status and fields. At the final head's blank line it either stops the hop to
 * follow a redirect, recording redirect_to or hop_error, or marks the head done and answers it.
 * on_body stores data under the state's mutex and pauses the transfer when the hop's own hold or
 * the shared budget is full, queueing the transfer on the core's lists. on_progress aborts a
 * cancelled or stalled hop.
 */
#include <fmt/format.h>

#include <charconv>

#include "im_request_client/reason_phrase.h"
#include "page_fetch/fetch_state.h"

namespace zephyn::page_fetch::detail {

namespace {

// Only these codes are followed; a 300 or 304 is answered as an ordinary reply.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The reason phrase as the peer wrote it ("HTTP/1.1 404 Not Found"), else the standard one
// (HTTP/2 sends none).
std::string status_text_of(std::string_view line, long status) {
  std::string_view rest = line;
  const auto sp = rest.find(' ');
  rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  // Drops the protocol word, then the three status digits. "HTTP/1.1 404 Not Found\r\n" leaves "
  // Not Found\r\n", which the trims below reduce to "Not Found".
  rest = rest.size() > 3 ? rest.substr(3) : std::string_view();
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' '))
    rest.remove_suffix(1);
  if (!rest.empty()) return std::string(rest);
  // Empty when the line has no phrase and reason_phrase knows none for the status.
  return std::string(im_request_client::reason_phrase(status).value_or(""));
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  // Any libcurl error gives none; the returned text is copied and then freed with curl_free.
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// `location` read against `base`, as an absolute URL.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  Url u(curl_url());
  // The base is set first so that a relative location resolves against it; CURLU_URLENCODE encodes
  // characters such as spaces in the location.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK)
    return std::nullopt;
  return url_part(u.get(), CURLUPART_URL);
}

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (detail::header_name_equals(n, name)) return v;
  return std::nullopt;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<FetchState*>(user);
  const size_t n = size * count;
  // Returning a count other than `n` makes libcurl abort the transfer.
  if (t->is_cancelled()) return 0;
  const std::string_view raw(data, n);
  detail::HeadLine line = detail::parse_head_line(raw);
  switch (line.kind) {
    case detail::HeadLine::Kind::Status:
      // Interim heads ("100 Continue") come before the real one.
      t->status = line.status;
      // Each status line resets the fields, so only the final head's fields reach the reply.
      t->status_text = status_text_of(raw, line.status);
      t->reply_headers.clear();
      break;
    case detail::HeadLine::Kind::Field:
      t->reply_headers.emplace_back(std::move(line.name), std::move(line.value));
      break;
    case detail::HeadLine::Kind::Blank: {
      // A blank line below 200 ends an interim head; the real head follows.
      if (t->status < 200) break;
      // With max_redirections at 0, a redirect is answered like any other reply.
      if (is_redirect(t->status) && t->params.max_redirections > 0) {
        if (auto location = find_header(t->reply_headers, "Location")) {
          // The hop ends here: nothing of its body is read, and the next one is asked first.
          if (t->redirects >= t->params.max_redirections) {
            // With a limit of 3, the hop that finds `redirects` already at 3 ends with "too many
            // redirects (more than 3)".
            t->hop_error = fmt::format("too many redirects (more than {})", t->redirects);
          } else if (auto next = resolve_location(t->url, *location)) {
            t->redirect_to = std::move(*next);
          } else {
            t->hop_error = fmt::format("invalid redirect location \"{}\"", *location);
          }
          // Returning 0 stops the transfer; redirect_to or hop_error tells why the hop ended.
          return 0;
        }
      }
      t->head_done = true;
      if (auto length = find_header(t->reply_headers, "Content-Length")) {
        std::uint64_t announced = 0;
        const auto* end = length->data() + length->size();
        // The value is taken only when the digits fill the whole field: "12abc" stops at 'a' and
        // leaves `announced` unset.
        if (std::from_chars(length->data(), end, announced).ptr == end) {
          // Written under `mu`, the lock that on_body also takes.
          std::lock_guard lk(t->mu);
          t->announced = announced;
        }
      }
      FetchHead head{t->status, t->status_text, t->url, t->reply_headers};
      t->answer_head(std::move(head));
      break;
    }
    case detail::HeadLine::Kind::Other:
      break;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<FetchState*>(user);
  const size_t n = size * count;
  std::unique_lock lk(t->mu);
  if (t->cancelled) return 0;
  // The page reads slower than the peer sends: hold the rest at the peer until it reads. So
  // too when the page's transfers together hold all the budget gives them.
  const bool own_hold_full = t->buffered > 0 && t->buffered + n > t->limits.max_buffered;
  const auto sizes = own_hold_full ? std::vector<std::size_t>() : t->plan(n);
  auto leases = own_hold_full ? std::nullopt : t->lease(sizes);
  if (!leases) {
    t->paused = true;
    // Only a pause for the shared budget is queued on budget_waiters; a full own hold waits for
    // the page to read.
    t->waits_for_budget = !own_hold_full;
    const std::size_t held = t->buffered;
    // Released before the core's lists are touched and on_pause runs, so on_pause runs without
    // `mu` held.
    lk.unlock();
    if (!own_hold_full) {
      if (auto it = t->core->transfers.find(t->easy); it != t->core->transfers.end()) {
        t->core->budget_waiters.push_back(it->second);
        t->core->any_budget_waiter.store(true, std::memory_order_release);
      }
    }
    if (t->limits.on_pause) t->limits.on_pause(held);
    // The piece is not stored, and libcurl hands the same data over again once the transfer is
    // unpaused.
    return CURL_WRITEFUNC_PAUSE;
  }
  t->store(data, n, sizes, *leases);
  // A waiting reader gets everything this turn of the loop brings in one chunk, not one chunk
  // per piece libcurl hands over.
  if (t->reader && !t->due) {
    if (auto it = t->core->transfers.find(t->easy); it != t->core->transfers.end()) {
      // `due` keeps the transfer from being queued more than once before the loop serves it.
      t->due = true;
      t->core->due.push_back(it->second);
    }
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<FetchState*>(user);
  bool paused = false;
  {
    std::lock_guard lk(t->mu);
    // A non-zero return makes libcurl abort the transfer.
    if (t->cancelled) return 1;
    paused = t->paused;
  }
  // The idle rule is about the peer: a transfer waiting for the page to read is not stalled.
  if (paused || !t->stall) {
    // The stall window restarts on the first call and on every call while paused.
    t->stall.emplace(t->options.stall_timeout);
    return 0;
  }
  // Judged on the bytes moved both ways so far.
  return t->stall->expired(dlnow + ulnow) ? 1 : 0;
}

}  // namespace

std::string origin_of(const std::string& url) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::string out = scheme.value_or("") + "://" + host.value_or("") + ":" + port.value_or("");
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void drop_headers(HeaderList& headers, std::initializer_list<std::string_view> names) {
  // Removes every header whose name matches any of `names`, keeping the order of the rest.
  std::erase_if(headers, [&](const auto& h) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view n) { return detail::header_name_equals(h.first, n); });
  });
}

void set_hop_options(FetchState& t) {
  CURL* easy = t.easy;
  detail::set_connection_options(easy, t.url, t.options);
  // Kept at 1 ms or more, since a zero would mean libcurl's default timeout rather than none.
  if (t.params.connect_timeout)
    curl_easy_setopt(
        easy, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::max<std::int64_t>(1, t.params.connect_timeout->count())));
  // Lets code that holds only the easy handle get the hop's state back.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBuffer));
  detail::set_callbacks(easy, &t, {&on_header, &on_body, &on_progress});
  // HEAD asks for no body, and a plain GET resets the handle to GET; any other method, or a GET
  // with a body, is sent by name.
  if (t.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (t.method == "GET" && !t.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  }
  if (t.body || t.method == "POST" || t.method == "PUT" || t.method == "PATCH") {
    // POST, PUT and PATCH without a body get an empty one, so the request carries a body of size
    // zero.
    if (!t.body) t.body.emplace();
    // Not copied by libcurl: the hop's body lives in the state until the hop is detached.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.body->data());
  }
  // Kept in the state because libcurl uses the list in place for as long as the handle uses it.
  t.header_list = detail::build_headers(t.headers, {});
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list.get());
  // Each proxy credential and the no-proxy list are set only when given.
  if (const auto& proxy = t.params.proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy->url.c_str());
    if (proxy->username) curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy->username->c_str());
    if (proxy->password) curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy->password->c_str());
    if (proxy->no_proxy) curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy->no_proxy->c_str());
  }
}

}  // namespace zephyn::page_fetch::detail
