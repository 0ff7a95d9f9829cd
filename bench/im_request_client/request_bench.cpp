// One backend call through send_request (build, send, envelope, decision) against the
// fake backend on loopback, and the same exchange with a bare reused libcurl handle plus
// nlohmann::json::parse as the baseline. The ratio is the flow's own overhead.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <map>
#include <memory>

#include "im_request_client/im_request_client.h"
#include "support/fake_backend.h"

namespace {

using namespace zephyn;
using namespace zephyn::im_request_client;
using nlohmann::json;

// Builds the reply payload: with records = 1000 the list holds ids "0" to "999" and sendTime
// values from 1700000000000 to 1700000000999, followed by a cursor and isLast = false.
json sample_data(int records) {
  json list = json::array();
  for (int i = 0; i < records; ++i) {
    list.push_back({{"id", std::to_string(i)},
                    {"roomId", "1001"},
                    {"content", "hello world message body"},
                    {"sendTime", 1700000000000 + i}});
  }
  return json{{"list", list}, {"cursor", "c"}, {"isLast", false}};
}

// The signed-in pair, fixed: the calls here never find it expired.
class FixedToken : public TokenSource {
 public:
  // Every call hands out the same token and 1. renew_after always fails, so a request that needed
  // renewal would come back as an error and be skipped.
  Use token_for_request() const override { return {"token-value", 1}; }
  Result<void, RequestError> renew_after(const ImRequestClient&, std::uint64_t) override {
    return Err(RequestError::backend("the benchmark's token does not renew"));
  }
};

testing::FakeBackend& backend(int records) {
  // There is one fake backend per record count. Each is created on first use and kept for the life
  // of the process, so both benchmarks with the same argument hit the same server and scripted
  // reply.
  static std::map<int, std::unique_ptr<testing::FakeBackend>> backends;
  auto& b = backends[records];
  if (!b) {
    b = std::make_unique<testing::FakeBackend>();
    // Only this GET route is scripted, answering with an envelope of status 200 around
    // sample_data.
    b->on("GET", "/im/chat/msg/page", testing::ScriptedReply::envelope(200, sample_data(records)));
  }
  return *b;
}

void BM_SendRequest(benchmark::State& state) {
  auto& b = backend(static_cast<int>(state.range(0)));
  ImRequestClient client = make_im_request_client(b.base_url(), "Basic eDp5");
  // The fixed token replaces the client's own source before any request, so no sign-in happens
  // inside the loop.
  client.tokens = std::make_shared<FixedToken>();
  json query{{"roomId", "1001"}, {"pageSize", 20}};
  for (auto _ : state) {
    // No body is sent; the room and page size go as query parameters, which the curl baseline
    // spells out in its URL.
    auto r = send_request_blocking(client, ImUrl::GetMsgPage, nullptr, &query);
    if (!r.ok()) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// This is libcurl's write callback. Returning size * n tells curl every byte was taken; any
// smaller count would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_RawCurlBaseline(benchmark::State& state) {
  auto& b = backend(static_cast<int>(state.range(0)));
  // One easy handle is set up once and reused, so curl can keep its connection to the loopback
  // server between iterations.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  const std::string url = b.base_url() + "/im/chat/msg/page?pageSize=20&roomId=1001";
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Basic eDp5");
  headers = curl_slist_append(headers, "token: token-value");
  // An empty "Expect:" stops curl from adding its Expect header to a request that carries a body.
  headers = curl_slist_append(headers, "Expect:");
  std::string body;
  for (auto _ : state) {
    body.clear();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // POSTFIELDS alone would turn the request into a POST; CUSTOMREQUEST keeps the method GET
    // while sending the "{}" body.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("curl failed");
    auto parsed = json::parse(body);
    benchmark::DoNotOptimize(parsed);
  }
  // The header list is freed only after the loop, because the handle keeps pointing at it.
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}

BENCHMARK(BM_RawCurlBaseline)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendRequest)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
