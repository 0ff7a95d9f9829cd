// The "http" module against loopback peers (plain and TLS): the response record, methods and
// headers both ways, redirects inside and outside the scope, refused requests, bodies read in
// chunks to their end, the pause of a body nobody reads, a second read while one waits, the
// page's budgets of held body bytes and of transfers, cancelling, rids that are not there, a
// thousand requests in flight, a webview that goes, an untrusted certificate and a silent peer.
#include "plugins/http_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "plugins/module_app.h"
#include "shell/resources.h"
#include "support/body_server.h"
#include "support/fake_backend.h"
#include "support/temp_dir.h"

namespace zephyn {
namespace {

using nlohmann::json;
using testing::BodyServer;
using testing::FakeBackend;
using testing::ScriptedReply;

// The bytes of a fetch_read_body reply, and its end flag; nullopt when it is no byte array.
struct Chunk {
  // The chunk's bytes: every array element but the last.
  std::string bytes;
  // The last array element: 1 when the body has ended, 0 when more may follow.
  bool ended = false;
};
// Parses the array by scanning characters rather than building a JSON value. Digits accumulate
// into v, each comma or the closing bracket pushes it, and anything else rejects the reply. For
// {"ok":[104,105,0]} it yields "hi" with ended false.
std::optional<Chunk> parse_chunk(const std::string& reply) {
  const std::string_view head = "{\"ok\":[";
  if (!reply.starts_with(head) || !reply.ends_with("]}")) return std::nullopt;
  std::vector<int> values;
  int v = -1;
  // The bound stops before the final '}'; the closing bracket ends the loop through the break.
  for (std::size_t i = head.size(); i + 2 < reply.size() + 1; ++i) {
    const char c = reply[i];
    if (c >= '0' && c <= '9') {
      // v stays -1 until a digit arrives, so an empty element such as "[," or ",," is caught as v
      // < 0.
      v = (v < 0 ? 0 : v * 10) + (c - '0');
    } else if (c == ',' || c == ']') {
      if (v < 0 || v > 255) return std::nullopt;
      values.push_back(v);
      v = -1;
      if (c == ']') break;
    } else {
      return std::nullopt;
    }
  }
  // The last value is the end flag and must be 0 or 1; an empty array is rejected too.
  if (values.empty() || values.back() > 1) return std::nullopt;
  Chunk out;
  out.ended = values.back() == 1;
  values.pop_back();
  out.bytes.reserve(values.size());
  for (int b : values) out.bytes.push_back(static_cast<char>(b));
  return out;
}

// A body as the page sends it: numbers as JSON text reads them.
json bytes(std::string_view text) {
  json out = json::array();
  // Each char goes through unsigned char, so bytes above 127 come out as 128 to 255, not negative;
  // "hi" becomes [104,105].
  for (unsigned char c : text) out.push_back(static_cast<std::uint64_t>(c));
  return out;
}

// Headers as the page sends them: [[name, value], ...].
json pairs(std::initializer_list<std::pair<std::string, std::string>> headers) {
  json out = json::array();
  // The headers stay as pairs in order, so a name can appear twice.
  for (const auto& [name, value] : headers) out.push_back(json::array({name, value}));
  return out;
}

ScriptedReply redirect(unsigned status, std::string location) {
  // A bare status with only a Location header; the location may be relative, as "/mid", or
  // absolute.
  ScriptedReply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// The refusal of a rid the page does not hold (any more), as the shared resource table words it.
std::string invalid_rid(const json& rid) {
  // dump() writes the rid as JSON, so 999 gives {"error":"resource id 999 is invalid"}.
  return R"({"error":"resource id )" + rid.dump() + R"( is invalid"})";
}

std::string pattern(std::uint64_t from, std::uint64_t n) {
  std::string out;
  out.reserve(n);
  // BodyServer::byte_at gives the byte a body holds at an offset, so a body read whole must equal
  // pattern(0, size).
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(BodyServer::byte_at(from + i));
  return out;
}

class HttpFetch : public ::testing::Test {
 protected:
  HttpFetch() {
    // One bundle trusts both TLS peers.
    std::ofstream bundle(certs / "ca.pem");
    // The CA files of the TLS backend and the TLS body server are joined into certs/ca.pem, the
    // bundle start() hands the client. The stranger server in the last test has no place in it.
    for (const auto& file : {*backend.ca_file(), *bodies.ca_file()}) {
      std::ifstream in(file);
      bundle << in.rdbuf() << "\n";
    }
  }

  // Each test starts with the default 60 second stall time-out; a test may call start again.
  void SetUp() override { start(); }

  void start(std::chrono::milliseconds stall = std::chrono::seconds(60)) {
    page_fetch::HttpClientOptions options;
    options.ca_file = certs / "ca.pem";
    options.stall_timeout = stall;
    page_fetch::FetchLoop::Limits limits;
    // on_pause reports the bytes held when a transfer pauses. The exchange lets only the first
    // pause set the promise, since a second set_value on one promise throws.
    limits.on_pause = [this](std::size_t held) {
      if (!paused_once.exchange(true)) paused.set_value(held);
    };
    // The old application is destroyed before the new one is made, so a restart never has two at
    // once.
    h.reset();
    h = std::make_unique<testing::ModuleApp>([&](shell::AppBuilder& b) {
      auto m = std::make_unique<HttpModule>(
          [this](const shell::Invocation&) {
            manifest::ResolvedScope scope;
            for (const auto& p : allowed) scope.allow.push_back({{"url", p}});
            return scope;
          },
          options, limits);
      // A raw pointer is kept before ownership moves to the builder; it is used for running() and
      // wait_until_running().
      module = m.get();
      b.module(std::move(m));
    });
  }

  std::string fetch_text(json config) {
    return h->call_text("plugin:http|fetch", {{"clientConfig", std::move(config)}});
  }
  // The request's rid, or the test fails.
  json fetch(json config) {
    // A reply without an unsigned rid fails the test, and a null rid is returned.
    const json reply = json::parse(fetch_text(std::move(config)));
    EXPECT_TRUE(reply.contains("ok") && reply["ok"].is_number_unsigned()) << reply;
    return reply.value("ok", json());
  }
  std::string send(const json& rid) {
    return h->call_text("plugin:http|fetch_send", {{"rid", rid}});
  }
  std::string read(const json& rid) {
    return h->call_text("plugin:http|fetch_read_body", {{"rid", rid}});
  }
  // The id after a request's, as text: its response's, when nothing else took one between.
  static std::string next_rid(const json& request_rid) {
    // For request rid 7 this gives "8". The expected records rely on no other resource being made
    // between the fetch and the send.
    return std::to_string(request_rid.get<std::uint64_t>() + 1);
  }
  // The response rid of a send that succeeded.
  static json body_rid(const std::string& reply) {
    // An error reply has no "ok", so this yields null, which callers check with is_number.
    return json::parse(reply).value("ok", json::object()).value("rid", json());
  }
  // Reads the body to its end flag; every chunk holds at most 1 MiB.
  std::string read_all(const json& rid) {
    std::string out;
    for (;;) {
      const std::string reply = read(rid);
      auto chunk = parse_chunk(reply);
      if (!chunk) {
        // An unparsable reply fails the test and returns what was read so far, instead of looping
        // on.
        ADD_FAILURE() << reply.substr(0, 200);
        return out;
      }
      EXPECT_LE(chunk->bytes.size(), std::size_t{1} << 20);
      out += chunk->bytes;
      if (chunk->ended) return out;
    }
  }

  // Peers first: they outlive the application, whose loop ends their transfers.
  FakeBackend backend{FakeBackend::Options{.tls = true}};
  // A plain backend, used as the first host of the redirect tests.
  FakeBackend other;
  // The flag picks TLS: bodies speaks TLS, and plain does not.
  BodyServer bodies{true};
  BodyServer plain{false};
  testing::TempDir certs{"zephyn-http-ca"};
  // Every http and https URL is in scope unless a test narrows it.
  std::vector<std::string> allowed{"http://**", "https://**"};
  // Set once, with the held byte count, when the first transfer pauses.
  std::promise<std::size_t> paused;
  std::atomic<bool> paused_once{false};
  HttpModule* module = nullptr;
  std::unique_ptr<testing::ModuleApp> h;
};

TEST_F(HttpFetch, TheResponseRecordAndWhatThePeerReceived) {
  // The reply adds X-Trace after the Content-Type of the text reply.
  backend.on("POST", "/items", [] {
    ScriptedReply r = ScriptedReply::text("ok", 201, "text/plain");
    r.headers.emplace_back("X-Trace", "a b");
    return r;
  }());
  // The method is given in lower case and the body as a byte array.
  const json rid =
      fetch({{"method", "post"},
             {"url", backend.base_url() + "/items?q=1"},
             {"headers", pairs({{"X-One", "1"}, {"Content-Type", "application/x-test"}})},
             {"data", bytes("hi")}});
  const std::string sent = send(rid);
  // Ids are counted across the process; the body's is the one after its request's.
  EXPECT_EQ(sent, R"({"ok":{"status":201,"statusText":"Created","url":")" + backend.base_url() +
                      R"(/items?q=1","headers":[["Content-Type","text/plain"],["X-Trace","a b"],)"
                      R"(["Content-Length","2"]],"rid":)" +
                      next_rid(rid) + "}}");
  EXPECT_EQ(read_all(body_rid(sent)), "ok");
  // The peer saw the method in upper case, the query kept in the target, the page's own
  // Content-Type, and no Cookie header added.
  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/items?q=1");
  EXPECT_EQ(req.body, "hi");
  EXPECT_EQ(req.header("X-One"), "1");
  EXPECT_EQ(req.header("Content-Type"), "application/x-test");
  EXPECT_EQ(req.header_count("Cookie"), 0u);
}

TEST_F(HttpFetch, EachMethodReachesThePeerAsSent) {
  // Lower-case names are sent in upper case, and PURGE, which is no standard method, goes through
  // unchanged.
  const struct {
    const char* given;
    const char* sent;
    bool data;
  } methods[] = {{"GET", "GET", false},         {"get", "GET", false},
                 {"HEAD", "HEAD", false},       {"PUT", "PUT", true},
                 {"patch", "PATCH", true},      {"DELETE", "DELETE", true},
                 {"OPTIONS", "OPTIONS", false}, {"PURGE", "PURGE", false}};
  for (const auto& m : methods) {
    // Cleared on each pass so that requests()[0] is this method's request.
    backend.clear_requests();
    const bool head = std::string(m.sent) == "HEAD";
    // A HEAD reply carries no body, so the peer's text is empty for it.
    backend.on(m.sent, "/m", ScriptedReply::text(head ? "" : "body", 200, "text/plain"));
    json config = {{"method", m.given}, {"url", backend.base_url() + "/m"}};
    if (m.data) config["data"] = bytes("\1\2\3");
    const std::string sent = send(fetch(config));
    ASSERT_TRUE(sent.starts_with(R"({"ok":{"status":200,"statusText":"OK",)")) << m.given << sent;
    EXPECT_EQ(read_all(body_rid(sent)), head ? "" : "body") << m.given;
    ASSERT_EQ(backend.requests().size(), 1u) << m.given;
    EXPECT_EQ(backend.requests()[0].method, m.sent);
    EXPECT_EQ(backend.requests()[0].body, m.data ? std::string("\1\2\3") : std::string());
  }
}

TEST_F(HttpFetch, RequestsThatAreRefusedBeforeAnythingIsSent) {
  // A URL in scope on the plain peer; the last check shows that none of these requests reached it.
  const std::string url = plain.base_url() + "/bytes/1";
  // The refusals: header values with CR, LF or a zero byte; names with a space or a colon; headers
  // the transport sets itself; CONNECT and TRACE; a method that is no token; a byte above 255; a
  // URL out of scope; and a file: proxy.
  const struct {
    json config;
    std::string error;
  } cases[] = {
      {{{"url", url}, {"headers", pairs({{"X-A", "a\r\nX-B: b"}})}},
       "invalid value for header X-A"},
      {{{"url", url}, {"headers", pairs({{"X-A", "a\nb"}})}}, "invalid value for header X-A"},
      {{{"url", url}, {"headers", pairs({{"X-A", std::string("a\0b", 3)}})}},
       "invalid value for header X-A"},
      {{{"url", url}, {"headers", pairs({{"X A", "1"}})}}, "invalid header name \"X A\""},
      {{{"url", url}, {"headers", pairs({{"X-A:", "1"}})}}, "invalid header name \"X-A:\""},
      {{{"url", url}, {"headers", pairs({{"Host", "elsewhere"}})}},
       "header Host is set by the transport itself"},
      {{{"url", url}, {"headers", pairs({{"content-length", "5"}})}},
       "header content-length is set by the transport itself"},
      {{{"url", url}, {"headers", pairs({{"Transfer-Encoding", "chunked"}})}},
       "header Transfer-Encoding is set by the transport itself"},
      {{{"url", url}, {"method", "CONNECT"}}, "method CONNECT is not allowed"},
      {{{"url", url}, {"method", "trace"}}, "method trace is not allowed"},
      {{{"url", url}, {"method", "G T"}}, "invalid method \"G T\""},
      {{{"url", url}, {"data", json::parse("[1,256]")}},
       "invalid args `clientConfig` for command `plugin:http|fetch`: data must be bytes"},
      {{{"url", "file:///etc/passwd"}},
       "url not allowed on the configured scope: file:///etc/passwd"},
      {{{"url", url}, {"proxy", {{"all", "file:///x"}}}}, "invalid proxy url \"file:///x\""},
  };
  // Each error is compared as JSON text, so quotes inside it are escaped the way the module writes
  // them.
  for (const auto& c : cases) {
    EXPECT_EQ(fetch_text(c.config), json({{"error", c.error}}).dump()) << c.config;
  }
  EXPECT_EQ(h->call_text("plugin:http|fetch", json::object()),
            R"({"error":"command plugin:http|fetch missing required key clientConfig"})");
  EXPECT_EQ(plain.requests(), 0u);
}

TEST_F(HttpFetch, RedirectsAreFollowedHopByHopInsideTheScopeOnly) {
  FakeBackend& a = other;
  FakeBackend b;
  // Only host a is in scope, so the 307 to b leaves it.
  allowed = {a.base_url() + "/**"};
  a.on("GET", "/start", redirect(302, "/mid"));
  a.on("GET", "/mid", redirect(307, b.base_url() + "/x"));
  a.on("GET", "/in", redirect(301, "/end"));
  a.on("GET", "/end", ScriptedReply::text("end", 200, "text/plain"));

  // Out: refused at the hop that leaves, and nothing reaches the other host.
  EXPECT_EQ(
      send(fetch({{"url", a.base_url() + "/start"}})),
      json({{"error", "url not allowed on the configured scope: " + b.base_url() + "/x"}}).dump());
  // The hop to /mid was sent; the refusal came at the hop that names b.
  EXPECT_EQ(a.requests_to("/mid").size(), 1u);
  EXPECT_EQ(b.request_count(), 0u);

  // In: the record names the last hop.
  const json in = fetch({{"url", a.base_url() + "/in"}});
  const std::string sent = send(in);
  EXPECT_EQ(sent, R"({"ok":{"status":200,"statusText":"OK","url":")" + a.base_url() +
                      R"(/end","headers":[["Content-Type","text/plain"],["Content-Length","3"]],)"
                      R"("rid":)" +
                      next_rid(in) + "}}");
  EXPECT_EQ(read_all(body_rid(sent)), "end");

  // No following at all: the redirect is the response.
  const json unfollowed = fetch({{"url", a.base_url() + "/in"}, {"maxRedirections", 0}});
  const std::string kept = send(unfollowed);
  EXPECT_EQ(kept, R"({"ok":{"status":301,"statusText":"Moved Permanently","url":")" + a.base_url() +
                      R"(/in","headers":[["Location","/end"],["Content-Length","0"]],"rid":)" +
                      next_rid(unfollowed) + "}}");

  // Too many.
  a.on("GET", "/loop", redirect(302, "/loop"));
  EXPECT_EQ(send(fetch({{"url", a.base_url() + "/loop"}, {"maxRedirections", 3}})),
            json({{"error", "error sending request for url (" + a.base_url() +
                                "/loop): too many redirects (more than 3)"}})
                .dump());
  // With maxRedirections 3, the first request and three followed hops reach /loop, four in all,
  // and the fourth redirect is the error.
  EXPECT_EQ(a.requests_to("/loop").size(), 4u);
}

TEST_F(HttpFetch, ARedirectKeepsCredentialsAtTheirOriginAndA303AsksForAGet) {
  FakeBackend& a = other;
  FakeBackend b;
  a.on("GET", "/away", redirect(302, b.base_url() + "/land"));
  b.on("GET", "/land", ScriptedReply::text("landed", 200, "text/plain"));
  a.on("POST", "/form", redirect(303, "/done"));
  a.on("GET", "/done", ScriptedReply::text("done", 200, "text/plain"));

  // On the redirect to another host, Authorization and Cookie are dropped and other headers are
  // kept.
  const std::string away = send(fetch(
      {{"url", a.base_url() + "/away"},
       {"headers", pairs({{"Authorization", "Bearer s"}, {"Cookie", "k=v"}, {"X-Keep", "1"}})}}));
  EXPECT_EQ(read_all(body_rid(away)), "landed");
  ASSERT_EQ(b.requests().size(), 1u);
  EXPECT_EQ(b.requests()[0].header("X-Keep"), "1");
  EXPECT_EQ(b.requests()[0].header_count("Authorization"), 0u);
  EXPECT_EQ(b.requests()[0].header_count("Cookie"), 0u);
  // The first host still received the Authorization header.
  EXPECT_EQ(a.requests_to("/away")[0].header("Authorization"), "Bearer s");

  // A POST answered by 303 is followed as a GET to /done, without its body or Content-Type.
  const std::string form = send(fetch({{"method", "POST"},
                                       {"url", a.base_url() + "/form"},
                                       {"headers", pairs({{"Content-Type", "text/plain"}})},
                                       {"data", bytes("x")}}));
  EXPECT_EQ(read_all(body_rid(form)), "done");
  const auto done = a.requests_to("/done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].method, "GET");
  EXPECT_EQ(done[0].body, "");
  EXPECT_EQ(done[0].header_count("Content-Type"), 0u);
}

TEST_F(HttpFetch, BodiesAreReadInChunksToTheEndFlag) {
  // 3 MiB and 5 bytes, more than three 1 MiB chunks can hold.
  const std::uint64_t three_mib = (std::uint64_t{3} << 20) + 5;
  const struct {
    BodyServer* peer;
    std::string path;
    std::uint64_t size;
  } cases[] = {{&bodies, "/bytes/0", 0},
               {&bodies, "/bytes/1", 1},
               {&bodies, "/chunked/0", 0},
               {&bodies, "/chunked/70000", 70000},
               {&bodies, "/bytes/" + std::to_string(three_mib), three_mib},
               {&bodies, "/chunked/" + std::to_string(three_mib), three_mib},
               {&plain, "/bytes/" + std::to_string(three_mib), three_mib}};
  // Fixed-length and chunked bodies, empty ones included, over TLS and plain; each must still end
  // with the flag.
  for (const auto& c : cases) {
    const std::string sent = send(fetch({{"url", c.peer->base_url() + c.path}}));
    const json rid = body_rid(sent);
    ASSERT_TRUE(rid.is_number()) << c.path << sent;
    const std::string body = read_all(rid);
    EXPECT_EQ(body.size(), c.size) << c.path;
    EXPECT_TRUE(body == pattern(0, c.size)) << c.path;
    // The end frees the body: a read after it finds nothing.
    EXPECT_EQ(read(rid), invalid_rid(rid)) << c.path;
  }
}

TEST_F(HttpFetch, ABodyNobodyReadsPausesAt4MiBAndGoesOnWhenRead) {
  // 64 MiB, far beyond the 4 MiB a transfer holds before it pauses.
  const std::uint64_t size = std::uint64_t{64} << 20;
  const json rid =
      body_rid(send(fetch({{"url", plain.base_url() + "/bytes/" + std::to_string(size)}})));
  ASSERT_TRUE(rid.is_number());
  // The promise set by on_pause in start().
  auto held = paused.get_future();
  ASSERT_EQ(held.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_LE(held.get(), std::size_t{4} << 20);
  // Paused: the peer could not write the whole body (the socket buffers take at most 36 MiB).
  EXPECT_LT(plain.bytes_sent(), size);
  EXPECT_EQ(plain.bodies_done(), 0u);
  // Read on, it goes on to the end. Counted by the commas of each reply: a byte each, then the
  // flag.
  std::uint64_t got = 0;
  for (;;) {
    const std::string reply = read(rid);
    ASSERT_TRUE(reply.starts_with("{\"ok\":[") && reply.size() > 10) << reply.substr(0, 100);
    // Each byte is followed by a comma and the flag has none, so the number of commas is the
    // number of bytes: {"ok":[104,105,0]} has two.
    const auto n = static_cast<std::uint64_t>(std::count(reply.begin(), reply.end(), ','));
    EXPECT_LE(n, std::uint64_t{1} << 20);
    if (got == 0) {
      // Only the first chunk's content is checked against the pattern.
      EXPECT_EQ(parse_chunk(reply)->bytes, pattern(0, n));
    }
    got += n;
    // The last chunk ends with ",1]}", or is exactly {"ok":[1]} when it carries no bytes.
    if (reply.ends_with(",1]}") || reply == "{\"ok\":[1]}") break;
  }
  EXPECT_EQ(got, size);
  // The peer finished the body once the reads drained it.
  EXPECT_EQ(plain.bodies_done(), 1u);
}

TEST_F(HttpFetch, ASecondReadWhileOneWaitsIsRefusedAndTheFirstStillGetsTheBody) {
  // The peer keeps back the 1000 bytes of /held/1000 until release_held.
  const json rid = body_rid(send(fetch({{"url", plain.base_url() + "/held/1000"}})));
  ASSERT_TRUE(rid.is_number());
  // h->send returns a future, so this read stays pending while the next one is tried.
  auto waiting = h->send("plugin:http|fetch_read_body", {{"rid", rid}});
  EXPECT_EQ(read(rid), R"({"error":"a read of this body is already waiting"})");
  // The refused second read left the transfer running.
  EXPECT_EQ(module->running(), 1u);
  plain.release_held();
  auto first = parse_chunk(waiting.get());
  ASSERT_TRUE(first);
  std::string body = first->bytes;
  // The first read may return only part of the body; the rest is read to the flag.
  if (!first->ended) body += read_all(rid);
  EXPECT_TRUE(body == pattern(0, 1000)) << body.size();
  EXPECT_EQ(read(rid), invalid_rid(rid));
}

TEST_F(HttpFetch, TheWebviewsTransfersShareOneBudgetOfHeldBodyBytes) {
  // The body byte budget of the "login" webview is shared by all its transfers.
  const auto& budget = h->app().resources("login").budgets().body_bytes;
  const std::uint64_t limit = budget->limit();
  // Each body is more than a transfer holds on its own, and together they are three budgets.
  constexpr int kTransfers = 24;
  const std::uint64_t size = std::uint64_t{8} << 20;
  auto start_all = [&] {
    std::vector<json> rids;
    for (int i = 0; i < kTransfers; ++i) {
      // Each size differs by i, so a body delivered to the wrong rid fails the size check.
      rids.push_back(fetch({{"url", plain.base_url() + "/bytes/" + std::to_string(size + i)}}));
      const json body = body_rid(send(rids.back()));
      EXPECT_TRUE(body.is_number());
      // rids[i] becomes [request rid, body rid].
      rids.back() = json::array({rids.back(), body});
    }
    // Filled as far as the transfers that nobody reads may fill it.
    for (auto until = std::chrono::steady_clock::now() + testing::kPatience;
         budget->used() < limit / 2 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait ends once half the budget is used or patience runs out.
    EXPECT_GE(budget->used(), limit / 2);
    EXPECT_LE(budget->used(), limit);
    return rids;
  };

  // Read one after the other, every body comes whole, and the budget is never passed.
  auto rids = start_all();
  std::uint64_t most = 0;
  for (int i = 0; i < kTransfers; ++i) {
    std::string body;
    for (;;) {
      auto chunk = parse_chunk(read(rids[i][1]));
      ASSERT_TRUE(chunk) << i;
      // Sampled after each read, most records the highest use seen while the bodies are drained.
      most = std::max(most, budget->used());
      body += chunk->bytes;
      if (chunk->ended) break;
    }
    EXPECT_EQ(body.size(), size + i) << i;
    EXPECT_TRUE(body == pattern(0, size + i)) << i;
  }
  EXPECT_LE(most, limit);
  // With every body read to its end, the budget is empty.
  EXPECT_EQ(budget->used(), 0u);

  // Cancelled, the transfers give back what they held at once.
  rids = start_all();
  for (int i = 0; i < kTransfers; ++i) {
    // Odd transfers are cancelled by their request rid and even ones by their body rid, so both
    // ways must free the bytes.
    const char* how = i % 2 ? "plugin:http|fetch_cancel" : "plugin:http|fetch_cancel_body";
    EXPECT_EQ(h->call_text(how, {{"rid", rids[i][i % 2 ? 0 : 1]}}), R"({"ok":null})");
  }
  // Checked straight after the calls, with no wait.
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_TRUE(module->wait_until_running(0, testing::kPatience));
  // Once no transfer runs, none holds a descriptor either.
  EXPECT_EQ(h->app().resources("login").budgets().descriptors->used(), 0u);
}

TEST_F(HttpFetch, EachRequestHoldsADescriptorOfTheWebviewsBudget) {
  const auto& descriptors = h->app().resources("login").budgets().descriptors;
  const std::uint64_t limit = descriptors->limit();
  // /stall sends no answer, so a request sent there stays open.
  const json config = {{"url", plain.base_url() + "/stall"}};
  std::vector<json> rids;
  while (descriptors->used() < limit) rids.push_back(fetch(config));
  // Each fetch takes one descriptor, even unsent, so the number of rids equals the limit.
  EXPECT_EQ(rids.size(), limit);
  // One more fetch is refused, with the limit in the text.
  EXPECT_EQ(fetch_text(config),
            "{\"error\":\"too many open resources (" + std::to_string(limit) + ")\"}");
  // A request sent and cancelled gives its descriptor back.
  auto sent = h->send("plugin:http|fetch_send", {{"rid", rids.back()}});
  ASSERT_TRUE(plain.wait_for_requests(1));
  EXPECT_EQ(h->call_text("plugin:http|fetch_cancel", {{"rid", rids.back()}}), R"({"ok":null})");
  EXPECT_EQ(sent.get(), R"({"error":"request cancelled"})");
  // The freed descriptor lets one more fetch in, bringing use back to the limit.
  rids.back() = fetch(config);
  EXPECT_EQ(descriptors->used(), limit);
  // Cancelling also frees requests that were never sent.
  for (const auto& rid : rids) h->call_text("plugin:http|fetch_cancel", {{"rid", rid}});
  EXPECT_EQ(descriptors->used(), 0u);
}

TEST_F(HttpFetch, CancellingEndsAWaitingSendOrReadAndFreesTheRids) {
  // A send that waits for a head, cancelled by its request rid.
  const json waiting = fetch({{"url", plain.base_url() + "/stall"}});
  auto sent = h->send("plugin:http|fetch_send", {{"rid", waiting}});
  // The peer has the request, so the cancel ends a send that is really waiting.
  ASSERT_TRUE(plain.wait_for_requests(1));
  EXPECT_EQ(h->call_text("plugin:http|fetch_cancel", {{"rid", waiting}}), R"({"ok":null})");
  EXPECT_EQ(sent.get(), R"({"error":"request cancelled"})");
  // After the cancel, the request rid is gone.
  EXPECT_EQ(send(waiting), invalid_rid(waiting));

  // A read that waits for bytes that never come, cancelled by the body's rid.
  const std::string reply = send(fetch({{"url", plain.base_url() + "/slow/1000"}}));
  const json body = body_rid(reply);
  ASSERT_TRUE(body.is_number()) << reply;
  std::string got;
  // /slow/1000 delivers its 1000 bytes without ending the body, so no chunk may carry the end
  // flag.
  while (got.size() < 1000) {
    auto chunk = parse_chunk(read(body));
    ASSERT_TRUE(chunk && !chunk->ended);
    got += chunk->bytes;
  }
  EXPECT_EQ(got, pattern(0, 1000));
  // A further read finds no bytes and waits until the cancel below.
  auto pending = h->send("plugin:http|fetch_read_body", {{"rid", body}});
  EXPECT_EQ(h->call_text("plugin:http|fetch_cancel_body", {{"rid", body}}), R"({"ok":null})");
  EXPECT_EQ(pending.get(), R"({"error":"request cancelled"})");
  EXPECT_EQ(read(body), invalid_rid(body));
  // Nothing keeps running after both cancels.
  EXPECT_TRUE(module->wait_until_running(0, testing::kPatience));
}

TEST_F(HttpFetch, RidsThatHoldNoRequestOrBody) {
  // A request sent to the TLS peer, leaving a request rid and a body rid.
  const json request = fetch({{"url", bodies.base_url() + "/bytes/10"}});
  const json body = body_rid(send(request));
  ASSERT_TRUE(body.is_number());
  const struct {
    const char* command;
    json rid;
    std::string reply;
  } cases[] = {
      {"fetch_send", 999, R"({"error":"resource id 999 is invalid"})"},
      {"fetch_read_body", 999, R"({"error":"resource id 999 is invalid"})"},
      {"fetch_cancel", 999, R"({"error":"resource id 999 is invalid"})"},
      {"fetch_cancel_body", 999, R"({"error":"resource id 999 is invalid"})"},
      {"fetch_read_body", request, invalid_rid(request)},  // a request is no body
      {"fetch_cancel_body", request, invalid_rid(request)},
      {"fetch_send", body, invalid_rid(body)},  // nor a body a request
      {"fetch_cancel", body, invalid_rid(body)},
  };
  // Unknown ids and rids of the wrong kind get the same invalid-rid refusal.
  for (const auto& c : cases) {
    EXPECT_EQ(h->call_text(std::string("plugin:http|") + c.command, {{"rid", c.rid}}), c.reply)
        << c.command << " " << c.rid;
  }
  // The request rid stays valid after the send, but it cannot be sent again.
  EXPECT_EQ(send(request), R"({"error":"the request was sent already"})");
  EXPECT_EQ(
      h->call_text("plugin:http|fetch_read_body", {{"rid", "x"}}),
      R"({"error":"invalid args `rid` for command `plugin:http|fetch_read_body`: expected a resource id"})");
  // None of the refusals freed the body: it still reads whole.
  EXPECT_EQ(read_all(body), pattern(0, 10));
}

TEST_F(HttpFetch, AThousandRequestsInFlightLeaveTheProgramAnswering) {
  // As many as the webview's descriptors allow, when a low RLIMIT_NOFILE makes them fewer.
  const int kRequests = static_cast<int>(
      std::min<std::uint64_t>(1000, h->app().resources("login").budgets().descriptors->limit()));
  std::vector<json> rids;
  std::vector<std::future<std::string>> sends;
  for (int i = 0; i < kRequests; ++i) {
    rids.push_back(fetch({{"url", plain.base_url() + "/stall"}}));
    sends.push_back(h->send("plugin:http|fetch_send", {{"rid", rids.back()}}));
  }
  // All the requests reached the peer and are waiting on it.
  ASSERT_TRUE(plain.wait_for_requests(kRequests));
  EXPECT_EQ(module->running(), static_cast<std::size_t>(kRequests));
  // Another command is still answered while they wait.
  EXPECT_EQ(h->call_text("plugin:app|version"), R"({"ok":"3.0.9"})");
  for (const auto& rid : rids) h->call_text("plugin:http|fetch_cancel", {{"rid", rid}});
  // Each waiting send ends with the cancel error.
  for (auto& s : sends) EXPECT_EQ(s.get(), R"({"error":"request cancelled"})");
  EXPECT_TRUE(module->wait_until_running(0, testing::kPatience));
}

TEST_F(HttpFetch, AWebviewThatGoesFreesItsTransfers) {
  shell::WindowConfig config;
  config.label = "reader";
  auto window = h->app().create_window(config);
  ASSERT_TRUE(window.ok()) << window.error();
  // The third argument sends from the "reader" webview, so these resources belong to it.
  auto fetched = h->send("plugin:http|fetch",
                         {{"clientConfig", {{"url", plain.base_url() + "/slow/10"}}}}, "reader")
                     .get();
  const json rid = json::parse(fetched)["ok"];
  const std::string sent = h->send("plugin:http|fetch_send", {{"rid", rid}}, "reader").get();
  ASSERT_TRUE(body_rid(sent).is_number()) << sent;
  // A second request that waits for a head, beside the open body of the first.
  auto waiting = h->send("plugin:http|fetch",
                         {{"clientConfig", {{"url", plain.base_url() + "/stall"}}}}, "reader")
                     .get();
  auto pending = h->send("plugin:http|fetch_send", {{"rid", json::parse(waiting)["ok"]}}, "reader");
  ASSERT_TRUE(plain.wait_for_requests(2));
  EXPECT_EQ(module->running(), 2u);
  (void)(*window)->destroy();
  h->app().backend().post([&] { h->app().exit(0); });
  ASSERT_EQ(h->app().run(), 0);
  // The waiting send ended with the cancel error, and no transfer is left.
  EXPECT_EQ(pending.get(), R"({"error":"request cancelled"})");
  EXPECT_TRUE(module->wait_until_running(0, testing::kPatience));
}

TEST_F(HttpFetch, AnUntrustedCertificateAndASilentPeerEndTheSend) {
  // The other TLS peer's certificate is in no bundle the module trusts.
  BodyServer stranger(true);
  const std::string url = stranger.base_url() + "/bytes/1";
  const std::string refused = send(fetch({{"url", url}}));
  const json error = json::parse(refused).value("error", json(""));
  EXPECT_TRUE(error.get<std::string>().starts_with("error sending request for url (" + url + "): "))
      << refused;
  EXPECT_NE(refused.find("certificate"), std::string::npos) << refused;
  // No request reached the stranger, since the certificate was refused first.
  EXPECT_EQ(stranger.requests(), 0u);

  // A new application with a 300 ms stall time-out; /stall sends nothing, so the send ends with
  // that error.
  start(std::chrono::milliseconds(300));
  const std::string stalled = plain.base_url() + "/stall";
  EXPECT_EQ(send(fetch({{"url", stalled}})),
            json({{"error", "error sending request for url (" + stalled +
                                "): no data moved within the stall time-out"}})
                .dump());
}

}  // namespace
}  // namespace zephyn
