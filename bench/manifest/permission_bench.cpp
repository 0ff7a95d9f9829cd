// The permission decision runs on the main thread for every module call from a page. Baseline:
// a bare lookup of the key in a map of the same keys, the least any decision has to do.
#include <benchmark/benchmark.h>

#include <set>
#include <string>

#include "manifest/permissions.h"
#include "manifest/scope.h"

namespace {
using namespace zephyn::manifest;

const char* const kKeys[] = {"plugin:window|show",  "plugin:fs|read_file",  "plugin:sql|execute",
                             "plugin:event|listen", "plugin:upload|upload", "plugin:http|fetch"};

void BM_BaselineKeyLookup(benchmark::State& state) {
  std::set<std::string, std::less<>> keys;
  for (const auto& [k, _] : permission_table().allowed) keys.insert(k);
  size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(keys.find(std::string_view(kKeys[i++ % std::size(kKeys)])));
}
BENCHMARK(BM_BaselineKeyLookup);

void BM_PluginDecision(benchmark::State& state) {
  const auto& table = permission_table();
  size_t i = 0;
  for (auto _ : state) {
    auto r = check_plugin_invocation(table, kKeys[i++ % std::size(kKeys)], "home", true);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PluginDecision);

void BM_HttpUrlScope(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(http_scope_allows("https://example.com:8443/api/v1/items?page=2"));
}
BENCHMARK(BM_HttpUrlScope);

}  // namespace
