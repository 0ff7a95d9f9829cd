/*
 * Gives the page an HTTP client in steps. fetch checks the URL against the call's scope, takes one
 * descriptor from the page's budget and stores the parameters under a rid. fetch_send hands them
 * once to the FetchLoop, whose head callback adds a FetchBody rid and replies with the status,
 * headers and that rid. fetch_read_body answers each chunk through the body's SerialQueue with a
 * trailing end-flag byte. The end of the body or a failure closes both rids, and fetch_cancel and
 * fetch_cancel_body close them and cancel the transfer. FetchRequest's mutex guards its fields
 * between the command threads and the loop's callback.
 */
#include "plugins/http_module.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "manifest/scope.h"
#include "plugins/module_args.h"
#include "plugins/serial_queue.h"
#include "shell/app.h"
#include "shell/byte_array.h"
#include "shell/resources.h"

namespace zephyn {
namespace {

using page_fetch::FetchParams;
using page_fetch::HeaderList;
using page_fetch::PageFetch;
using plugins::Held;
using plugins::held;
using shell::Invocation;
using shell::ModuleDone;
using shell::ModuleError;
using shell::ModuleReply;
using shell::ResourceId;

// A request made by `fetch`, until `fetch_send` starts it; then the transfer, which the
// response's rid shares.
// It holds one of the webview's descriptors (the transfer's socket) from `fetch` until its rid
// is freed.
struct FetchRequest {
  // Guards params, fetch and body_rid, which fetch_send, fetch_cancel and the head callback on the
  // loop's thread all touch.
  std::mutex mu;
  // Set by fetch and moved out by fetch_send; once empty, the request counts as sent.
  std::optional<FetchParams> params;
  std::shared_ptr<PageFetch> fetch;
  // Stays 0 until the head arrives, so fetch_cancel closes a body rid only when one exists.
  ResourceId body_rid = 0;
  shell::Budget::Lease descriptor;
};

// A response body being read. Its replies are written in the order the reads were answered.
struct FetchBody {
  std::shared_ptr<PageFetch> fetch;
  ResourceId request_rid = 0;
  // Each body gets its own queue, so chunk replies leave in the order their reads were answered.
  std::shared_ptr<plugins::SerialQueue> queue = plugins::SerialQueue::make();
};

struct FetchResponse {
  long status = 0;
  std::string statusText;
  std::string url;
  std::vector<std::vector<std::string>> headers;
  ResourceId rid = 0;
};

const json::RecordInfo& describe(json::Tag<FetchResponse>) {
  static const json::RecordInfo info = json::record(
      "FetchResponse",
      {json::field<&FetchResponse::status>("status"),
       json::field<&FetchResponse::statusText>("statusText"),
       json::field<&FetchResponse::url>("url"), json::field<&FetchResponse::headers>("headers"),
       json::field<&FetchResponse::rid>("rid")},
      {.array_form = false});
  return info;
}

// A whole number from 0 to `max`.
std::optional<std::uint64_t> count_of(const nlohmann::json& v, std::uint64_t max) {
  // Only integers pass, so 3.5 or "3" is refused. The sign is checked before get<uint64_t>, which
  // would otherwise turn -1 into a huge count.
  if (!v.is_number_integer()) return std::nullopt;
  if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  if (n > max) return std::nullopt;
  return n;
}

std::string invalid_config(const Invocation& inv, std::string_view cause) {
  return fmt::format("invalid args `clientConfig` for command `{}`: {}", inv.command, cause);
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// The method as sent: the common ones in capitals whatever case the page wrote them in.
Result<std::string, std::string> method_of(const nlohmann::json& config, const Invocation& inv) {
  auto it = config.find("method");
  // A missing or null method means GET.
  if (it == config.end() || it->is_null()) return std::string("GET");
  if (!it->is_string()) return Err(invalid_config(inv, "method must be a string"));
  std::string method = it->get<std::string>();
  // The method must pass the header-name rule before its case is looked at.
  if (!page_fetch::is_valid_header_name(method))
    return Err(fmt::format("invalid method \"{}\"", method));
  const std::string up = upper(method);
  // CONNECT would open a tunnel and TRACE echo the request's credentials back to the page.
  if (up == "CONNECT" || up == "TRACE" || up == "TRACK")
    return Err(fmt::format("method {} is not allowed", method));
  // Known names are sent in capitals, so "post" becomes "POST". Any other valid token is sent
  // exactly as written.
  for (const char* known : {"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"})
    if (up == known) return up;
  return method;
}

// The page's headers, checked as an upload's are: no line break or NUL can start another
// header, and the framing headers are the transport's alone.
Result<HeaderList, std::string> headers_of(const nlohmann::json& config, const Invocation& inv) {
  HeaderList out;
  auto it = config.find("headers");
  if (it == config.end() || it->is_null()) return out;
  if (!it->is_array()) return Err(invalid_config(inv, "headers must be [name, value] pairs"));
  for (const auto& pair : *it) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return Err(invalid_config(inv, "headers must be [name, value] pairs"));
    std::string name = pair[0].get<std::string>();
    std::string value = pair[1].get<std::string>();
    if (!page_fetch::is_valid_header_name(name))
      return Err(fmt::format("invalid header name \"{}\"", name));
    if (!page_fetch::is_valid_header_value(value))
      return Err(fmt::format("invalid value for header {}", name));
    // The names are compared without regard to case, so "content-length" is refused too.
    for (const char* own : {"Host", "Content-Length", "Transfer-Encoding"}) {
      if (upper(name) == upper(own))
        return Err(fmt::format("header {} is set by the transport itself", name));
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// {"all"|"http"|"https": url | {"url", "basicAuth"?: {"username","password"}, "noProxy"?}};
// the entry for the request's scheme before "all".
Result<std::optional<page_fetch::FetchProxy>, std::string> proxy_of(const nlohmann::json& config,
                                                                    const std::string& url,
                                                                    const Invocation& inv) {
  auto it = config.find("proxy");
  if (it == config.end() || it->is_null()) return std::optional<page_fetch::FetchProxy>();
  if (!it->is_object()) return Err(invalid_config(inv, "proxy must be an object"));
  // Compares the URL's first six characters in capitals. A URL shorter than that, or any other
  // scheme, picks the "http" entry.
  const bool https = upper(url.substr(0, 6)) == "HTTPS:";
  const nlohmann::json* entry = nullptr;
  // The first non-null entry wins. An https URL with both "https" and "all" set uses "https".
  for (const char* key : {https ? "https" : "http", "all"}) {
    if (auto e = it->find(key); e != it->end() && !e->is_null()) {
      entry = &*e;
      break;
    }
  }
  if (!entry) return std::optional<page_fetch::FetchProxy>();
  page_fetch::FetchProxy proxy;
  if (entry->is_string()) {
    proxy.url = entry->get<std::string>();
  } else if (entry->is_object() && entry->contains("url") && (*entry)["url"].is_string()) {
    proxy.url = (*entry)["url"].get<std::string>();
    // A basicAuth that is not an object is ignored; one that is an object must hold a string
    // username and a string password.
    if (auto auth = entry->find("basicAuth"); auth != entry->end() && auth->is_object()) {
      if (!auth->value("username", nlohmann::json()).is_string() ||
          !auth->value("password", nlohmann::json()).is_string())
        return Err(invalid_config(inv, "basicAuth needs a username and a password"));
      proxy.username = (*auth)["username"].get<std::string>();
      proxy.password = (*auth)["password"].get<std::string>();
    }
    // A noProxy that is not a string is ignored.
    if (auto none = entry->find("noProxy"); none != entry->end() && none->is_string())
      proxy.no_proxy = none->get<std::string>();
  } else {
    return Err(invalid_config(inv, "a proxy is a URL or {\"url\", ...}"));
  }
  // Takes the text up to and including "://". When that is absent, npos + 3 wraps to 2, so only
  // two characters are compared, none matches, and the URL is refused.
  const std::string scheme = upper(proxy.url.substr(0, proxy.url.find("://") + 3));
  for (const char* known : {"HTTP://", "HTTPS://", "SOCKS4://", "SOCKS5://", "SOCKS5H://"})
    if (scheme == known) return std::optional(std::move(proxy));
  return Err(fmt::format("invalid proxy url \"{}\"", proxy.url));
}

// Fields are checked in this order, and the first one that fails decides the reply's text.
Result<FetchParams, std::string> params_of(const Invocation& inv) {
  auto config = inv.args.find("clientConfig");
  if (config == inv.args.end() || !config->is_object())
    return Err(inv.arg_error("clientConfig", "expected an object"));
  FetchParams params;
  auto url = config->find("url");
  if (url == config->end() || !url->is_string())
    return Err(invalid_config(inv, "missing field `url`"));
  params.url = url->get<std::string>();
  auto method = method_of(*config, inv);
  if (!method) return Err(method.error());
  params.method = std::move(*method);
  auto headers = headers_of(*config, inv);
  if (!headers) return Err(headers.error());
  params.headers = std::move(*headers);
  if (auto data = config->find("data"); data != config->end() && !data->is_null()) {
    auto bytes = shell::bytes_from_json(*data);
    if (!bytes) return Err(invalid_config(inv, "data must be bytes"));
    params.body = std::string(bytes->begin(), bytes->end());
  }
  if (auto t = config->find("connectTimeout"); t != config->end() && !t->is_null()) {
    auto ms = count_of(*t, UINT64_MAX);
    if (!ms) return Err(invalid_config(inv, "connectTimeout must be a count of milliseconds"));
    // Any count is accepted, then capped at INT32_MAX milliseconds; for example 5000000000 becomes
    // 2147483647.
    params.connect_timeout = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(*ms, INT32_MAX)));
  }
  if (auto r = config->find("maxRedirections"); r != config->end() && !r->is_null()) {
    auto n = count_of(*r, UINT64_MAX);
    if (!n) return Err(invalid_config(inv, "maxRedirections must be a whole number"));
    // Any count is accepted, then capped at 1000 redirections.
    params.max_redirections = static_cast<unsigned>(std::min<std::uint64_t>(*n, 1000));
  }
  auto proxy = proxy_of(*config, params.url, inv);
  if (!proxy) return Err(proxy.error());
  params.proxy = std::move(*proxy);
  return params;
}

std::string response_text(const page_fetch::FetchHead& head, ResourceId rid) {
  FetchResponse r{head.status, head.status_text, head.url, {}, rid};
  r.headers.reserve(head.headers.size());
  // Header order is kept, each header becoming a [name, value] pair.
  for (const auto& [name, value] : head.headers) r.headers.push_back({name, value});
  return json::encode(r);
}

// The request's parameters, from `clientConfig`.
struct ClientConfig {
  using value_type = FetchParams;
  // Every failure from params_of is reported as an invalid argument.
  static Result<FetchParams, ModuleError> take(const shell::Call& call) {
    auto params = params_of(call.inv);
    if (!params) return Err(ModuleError::invalid_argument(std::move(params).error()));
    return std::move(*params);
  }
};

// A request held by rid, checked against the call's scope and counted as one of the page's
// descriptors until its rid is freed.
ModuleReply http_fetch(FetchParams params, HttpModule::ScopeOf* scope_of, shell::Call& call) {
  // The scope is resolved anew for each call, from its command, window and origin.
  auto scope = (*scope_of)(call.inv);
  if (auto ok = manifest::check_http_url(scope, params.url); !ok)
    return Err(ModuleError::forbidden(std::move(ok).error()));
  // Every redirect hop is held to the same scope as the first URL.
  params.allow_hop = [scope = std::move(scope)](std::string_view url) {
    return manifest::check_http_url(scope, url);
  };
  auto& table = call.app.resources(call.inv.webview_label);
  const auto& descriptors = table.budgets().descriptors;
  // When the page's descriptor budget is spent, the request is refused with a limit error. The
  // lease moves into the request and goes when the request's rid is freed.
  auto descriptor = descriptors->try_take(1);
  if (!descriptor)
    return Err(ModuleError::limit(shell::too_many_resources_text(descriptors->limit())));
  auto request = std::make_shared<FetchRequest>();
  request->params = std::move(params);
  // The parameters carry the page's body-bytes budget into the transfer.
  request->params->held_bytes = table.budgets().body_bytes;
  request->descriptor = std::move(*descriptor);
  return nlohmann::json(table.add(std::move(request)));
}

// Answered on the loop's thread once the head came; a failure may be answered here, before
// start() returns, so that path takes no lock of the request.
void http_fetch_send(page_fetch::FetchLoop* loop, Held<FetchRequest> request, shell::Call& call) {
  // The lock is held through start(). A second fetch_send for the same rid finds params empty and
  // is refused.
  std::lock_guard lk(request->mu);
  if (!request->params)
    return (void)shell::send_reply(
        call.inv.responder, ModuleReply(Err(ModuleError::failed("the request was sent already"))));
  FetchParams params = std::move(*request->params);
  request->params.reset();
  // The callback holds only a weak pointer to the request, so a request whose rid was freed is not
  // kept alive by the loop; it is answered as cancelled instead.
  auto on_head = [&app = call.app, label = call.inv.webview_label, request_rid = request.id,
                  weak = std::weak_ptr<FetchRequest>(request.value),
                  responder = call.inv.responder](Result<page_fetch::FetchHead, std::string> head) {
    if (!head) {
      // A cancelled request's rids were freed by whoever cancelled it (possibly with the
      // table's lock held): only a failure frees them here.
      if (head.error() != page_fetch::kFetchCancelledText) app.resources(label).close(request_rid);
      return (void)responder.reject(head.error());
    }
    auto req = weak.lock();
    if (!req) return (void)responder.reject(std::string(page_fetch::kFetchCancelledText));
    std::lock_guard lk(req->mu);
    auto& table = app.resources(label);
    auto body = std::make_shared<FetchBody>();
    body->fetch = req->fetch;
    body->request_rid = request_rid;
    // The body's rid is added under the request's lock, so fetch_cancel sees either no body yet or
    // this rid.
    req->body_rid = table.add(body);
    responder.resolve(shell::raw_json(response_text(*head, req->body_rid)));
  };
  // No reply is sent here; the responder captured above answers once the head or a failure
  // arrives.
  request->fetch = loop->start(std::move(params), std::move(on_head));
}

// The chunk is replied from the pool, in the body's order; the end, or a failure, frees both
// rids (a cancelled body's were freed by whoever cancelled it). A read refused because another
// waits leaves the body and that read as they are.
void http_fetch_read_body(Held<FetchBody> body, shell::Call& call) {
  auto refused = body->fetch->read([&app = call.app, label = call.inv.webview_label,
                                    body_rid = body.id, request_rid = body->request_rid,
                                    queue = body->queue, responder = call.inv.responder](
                                       Result<page_fetch::FetchChunk, std::string> chunk) {
    auto job = [&app, label, body_rid, request_rid, responder, chunk = std::move(chunk)]() mutable {
      // A chunk closes both rids only when it ends; an error closes them unless it is the cancel
      // text. A final chunk closes both, while a cancellation leaves them to whoever cancelled.
      if (chunk ? chunk->ended : chunk.error() != page_fetch::kFetchCancelledText) {
        auto& table = app.resources(label);
        table.close(body_rid);
        table.close(request_rid);
      }
      if (!chunk) return (void)responder.reject(chunk.error());
      // A final 3-byte chunk is sent as 4 bytes ending in 1, and any earlier chunk ends in 0.
      chunk->bytes.push_back(chunk->ended ? 1 : 0);  // the end flag
      responder.resolve(shell::byte_reply(std::move(chunk->bytes)));
    };
    // Posted to the body's own queue on the runtime, so replies cannot overtake one another.
    queue->post(app.runtime(), std::move(job));
  });
  // A read the loop refused is answered at once and leaves the body untouched.
  if (!refused) call.inv.responder.reject(refused.error());
}

ModuleDone http_fetch_cancel(Held<FetchRequest> request, shell::Call& call) {
  auto& table = call.app.resources(call.inv.webview_label);
  std::shared_ptr<PageFetch> fetch;
  {
    std::lock_guard lk(request->mu);
    fetch = request->fetch;
    // The body's rid is read and closed under the request's lock, the same lock the head callback
    // sets it under.
    if (request->body_rid) table.close(request->body_rid);
  }
  table.close(request.id);
  // Cancels after the rids are closed and outside the lock. fetch is null when fetch_send never
  // ran, and then there is nothing to cancel.
  if (fetch) fetch->cancel();
  return {};
}

ModuleDone http_fetch_cancel_body(Held<FetchBody> body, shell::Call& call) {
  auto& table = call.app.resources(call.inv.webview_label);
  // Both rids are closed before cancelling, matching what a cancelled read's job expects.
  table.close(body.id);
  table.close(body->request_rid);
  body->fetch->cancel();
  return {};
}

}  // namespace

// By default a call's scope comes from the permission table, using its command, window label and
// whether its origin is local.
HttpModule::HttpModule(const manifest::PermissionTable& table)
    : HttpModule(
          [&table](const Invocation& inv) {
            return manifest::resolve_scope(table, inv.command, inv.window_label,
                                           inv.origin.is_local());
          },
          page_fetch::HttpClientOptions{}) {}

HttpModule::HttpModule(ScopeOf scope_of, page_fetch::HttpClientOptions options,
                       page_fetch::FetchLoop::Limits limits)
    : scope_of_(std::move(scope_of)),
      loop_(std::make_unique<page_fetch::FetchLoop>(std::move(options), limits)) {
  // fetch gets a pointer to scope_of_ and fetch_send a raw pointer to the loop; the module owns
  // both.
  commands_.on<&http_fetch>("fetch", ClientConfig{}, bind::given(&scope_of_))
      .on<&http_fetch_send>("fetch_send", bind::given(loop_.get()), held<FetchRequest>)
      .on<&http_fetch_read_body>("fetch_read_body", held<FetchBody>)
      .on<&http_fetch_cancel>("fetch_cancel", held<FetchRequest>)
      .on<&http_fetch_cancel_body>("fetch_cancel_body", held<FetchBody>);
}

HttpModule::~HttpModule() = default;

void HttpModule::invoke(shell::App& app, Invocation& inv, std::string_view command) {
  commands_.invoke(app, inv, command);
}

}  // namespace zephyn
