// The bounds of a buffered backend request against peers that drip or flood: the total time
// limit, the least average rate and the reply size cap, with the limits scaled down so each
// case ends in a second or two while the scripted reply would last several. A limit a case
// does not test stays far off, so a loaded machine's late answer never trips it.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "im_request_client/curl_transfer.h"
#include "im_request_client/http_client.h"
#include "im_request_client/im_request_client.h"
#include "support/fake_backend.h"

namespace zephyn::im_request_client {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::ScriptedReply;

// `count` pieces of `piece`, one every `pause`.
ScriptedReply drip(std::string piece, int count, std::chrono::milliseconds pause,
                   bool stall_after = false) {
  ScriptedReply r;
  for (int i = 0; i < count; ++i) r.chunks.emplace_back(pause, piece);
  r.stall_after_chunks = stall_after;
  return r;
}

// Limits that never end a case unless the case lowers one of them.
HttpClientOptions lenient() {
  HttpClientOptions o;
  o.connect_timeout = 2s;
  o.stall_timeout = 30s;
  o.total_timeout.reset();
  o.min_average_rate = 0;
  return o;
}

struct LimitCase {
  const char* name;
  std::function<void(HttpClientOptions&)> limits;
  ScriptedReply reply;
  std::optional<std::uint64_t> request_limit = std::nullopt;
  // Expected outcome: the body size on success, else the error's kind and cause.
  std::optional<std::size_t> body_size = std::nullopt;
  HttpError::Kind kind = HttpError::Kind::Body;
  std::string cause = {};
};

std::vector<LimitCase> limit_cases() {
  std::vector<LimitCase> cases;
  // 100 bytes/s for 3 s: fast enough for the stall rule, too slow for the total limit.
  cases.push_back({.name = "DripPastTheTotalLimit",
                   .limits = [](HttpClientOptions& o) { o.total_timeout = 400ms; },
                   .reply = drip("x", 300, 10ms),
                   .cause = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)});
  // No head before the total limit: the failure is a sending one, with the URL.
  cases.push_back({.name = "SilentHeadPastTheTotalLimit",
                   .limits = [](HttpClientOptions& o) { o.total_timeout = 300ms; },
                   .reply =
                       [] {
                         ScriptedReply r = ScriptedReply::text("{}");
                         r.delay = 3s;
                         return r;
                       }(),
                   .kind = HttpError::Kind::Request,
                   .cause = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)});
  // 100 bytes/s against a least rate of 1000 bytes/s over a 2 s window. The window is also
  // the stall time-out: a byte every 10 ms keeps a starved peer thread far from a 2 s gap.
  cases.push_back({.name = "DripBelowTheLeastRate",
                   .limits =
                       [](HttpClientOptions& o) {
                         o.stall_timeout = 2s;
                         o.min_average_rate = 1000;
                       },
                   .reply = drip("x", 600, 10ms),
                   .cause = std::string(detail::kSlowCause)});
  cases.push_back({.name = "QuickReplyMeetsEveryLimit",
                   .limits =
                       [](HttpClientOptions& o) {
                         o.total_timeout = 60s;
                         o.stall_timeout = 30s;
                         o.min_average_rate = 1000;
                         o.max_reply_bytes = 4096;
                       },
                   .reply = ScriptedReply::text(std::string(4096, 'a')),
                   .body_size = 4096});
  cases.push_back({.name = "DeclaredLengthOverTheCap",
                   .limits = [](HttpClientOptions& o) { o.max_reply_bytes = 1000; },
                   .reply = ScriptedReply::text(std::string(1001, 'a')),
                   .cause = std::string(detail::kTooLargeCause)});
  // No length declared and a peer that would go on: the cap ends it, not the stall rule.
  cases.push_back({.name = "ChunkedBodyOverTheCapEndsAtOnce",
                   .limits = [](HttpClientOptions& o) { o.max_reply_bytes = 1000; },
                   .reply = drip(std::string(600, 'a'), 2, 0ms, /*stall_after=*/true),
                   .cause = std::string(detail::kTooLargeCause)});
  cases.push_back({.name = "RequestLimitOverridesTheClientCap",
                   .limits = [](HttpClientOptions& o) { o.max_reply_bytes = 1000; },
                   .reply = drip(std::string(600, 'a'), 3, 0ms),
                   .request_limit = kNoReplyLimit,
                   .body_size = 1800});
  cases.push_back({.name = "RequestLimitCanBeTighter",
                   .limits = [](HttpClientOptions&) {},
                   .reply = ScriptedReply::text(std::string(200, 'a')),
                   .request_limit = 100,
                   .cause = std::string(detail::kTooLargeCause)});
  return cases;
}

class BufferedLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(BufferedLimits, Case) {
  const LimitCase& c = GetParam();
  FakeBackend backend;
  backend.on("GET", "/r", c.reply);
  HttpClientOptions options = lenient();
  c.limits(options);
  auto http = HttpClient::create({}, options);
  HttpRequest request;
  request.url = backend.base_url() + "/r";
  request.max_reply_bytes = c.request_limit;

  auto got = http->execute(request);
  if (c.body_size) {
    ASSERT_TRUE(got.ok()) << got.error().cause;
    EXPECT_EQ(got->body.size(), *c.body_size);
    return;
  }
  ASSERT_FALSE(got.ok()) << "body of " << got->body.size() << " bytes";
  EXPECT_EQ(got.error().kind, c.kind);
  EXPECT_EQ(got.error().cause, c.cause);
  backend.stop();
}

INSTANTIATE_TEST_SUITE_P(Peers, BufferedLimits, ::testing::ValuesIn(limit_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// What the front end sees: the same network error texts as any other failed transfer.
TEST(BufferedLimitsFlow, OversizedAndDrippingRepliesGiveTheNetworkErrorTexts) {
  FakeBackend backend;
  const std::string path = "/" + std::string(endpoint(ImUrl::GetMsgPage).path);
  HttpClientOptions options = lenient();
  options.max_reply_bytes = 1024;
  ImRequestClient client = make_im_request_client(backend.base_url(), "Basic x", options);

  // A well-formed envelope, only too large.
  backend.enqueue("GET", path,
                  ScriptedReply::envelope(200, nlohmann::json{{"pad", std::string(2000, 'p')}}));
  auto oversized = send_request_blocking(client, ImUrl::GetMsgPage, nullptr, nullptr);
  ASSERT_FALSE(oversized.ok());
  EXPECT_EQ(oversized.error().text(), "network_error: request or response body error");

  // A reader that decodes the reply as it comes may lift the cap for its own requests.
  backend.enqueue("GET", path,
                  ScriptedReply::envelope(200, nlohmann::json{{"pad", std::string(2000, 'p')}}));
  auto lifted = run_request_flow<ApiResult>(
      client, ImUrl::GetMsgPage, "{}", nullptr,
      [](const HttpResponse& r) { return parse_api_result(r); }, kNoReplyLimit);
  ASSERT_TRUE(lifted.ok()) << lifted.error().text();
  EXPECT_EQ(**lifted, (nlohmann::json{{"pad", std::string(2000, 'p')}}));

  ScriptedReply dripping = drip("{", 1, 0ms);
  for (int i = 0; i < 300; ++i) dripping.chunks.emplace_back(10ms, " ");
  dripping.chunks.emplace_back(0ms, "\"code\":200}");
  backend.enqueue("GET", path, dripping);
  options.total_timeout = 1s;  // the dripping reply would take 3 s
  ImRequestClient impatient = make_im_request_client(backend.base_url(), "Basic x", options);
  auto slow = send_request_blocking(impatient, ImUrl::GetMsgPage, nullptr, nullptr);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().text(), "network_error: request or response body error");
  backend.stop();
}

TEST(RateWatch, AveragesOverTheLastWindowOnly) {
  using Clock = detail::RateWatch::Clock;
  const Clock::time_point t0{};
  // 100 bytes/s over 1 s windows.
  detail::RateWatch watch(1000ms, 100, t0);
  EXPECT_FALSE(watch.expired(0, t0 + 500ms));      // the first window is not over yet
  EXPECT_FALSE(watch.expired(5000, t0 + 900ms));   // a burst early on
  EXPECT_FALSE(watch.expired(5000, t0 + 1500ms));  // the burst is still inside the window
  EXPECT_FALSE(watch.expired(5060, t0 + 1850ms));
  // By 2.1 s the burst has left the window: 60 bytes moved over the last second.
  EXPECT_TRUE(watch.expired(5060, t0 + 2100ms));
  EXPECT_TRUE(watch.slow());

  detail::RateWatch off(1000ms, 0, t0);
  EXPECT_FALSE(off.expired(0, t0 + 10s));
}

}  // namespace
}  // namespace zephyn::im_request_client
