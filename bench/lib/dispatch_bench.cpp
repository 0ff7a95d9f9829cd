// Matching a command name: the dispatcher's length-bucketed table against an
// std::unordered_map over the same 57 names, for hits and for near misses.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "lib/dispatcher.h"

namespace {

// Every name in the command table, so each lookup is a hit.
std::vector<std::string> hits() {
  std::vector<std::string> out;
  for (const auto& e : zephyn::command_table()) out.emplace_back(e.name);
  return out;
}

// Flipping bit 0x20 of the last byte changes a letter's case ('a' 0x61 becomes 'A' 0x41) and turns
// '_' into 0x7F. The length stays the same, so the lookup reaches the same length bucket as the
// real name and then fails on the last byte.
std::vector<std::string> misses() {
  std::vector<std::string> out;
  for (const auto& e : zephyn::command_table()) {
    std::string n(e.name);
    n.back() = static_cast<char>(n.back() ^ 0x20);  // same length, last byte differs
    out.push_back(n);
  }
  return out;
}

void BM_DispatcherMatch(benchmark::State& state) {
  // Argument 1 selects hits and 0 selects misses. The names are built before timing, and items
  // counted are lookups per iteration.
  auto names = state.range(0) ? hits() : misses();
  for (auto _ : state) {
    for (const auto& n : names) benchmark::DoNotOptimize(zephyn::find_command(n));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_DispatcherMatch)->Arg(1)->Arg(0)->ArgName("hit");

void BM_BaselineUnorderedMap(benchmark::State& state) {
  // The map's keys are views of the names held by the table entries, and the map is filled outside
  // the timed loop.
  std::unordered_map<std::string_view, const zephyn::CommandEntry*> map;
  for (const auto& e : zephyn::command_table()) map.emplace(e.name, &e);
  auto names = state.range(0) ? hits() : misses();
  for (auto _ : state) {
    for (const auto& n : names) {
      auto it = map.find(n);
      // Each lookup yields the entry pointer or nullptr, so this benchmark keeps a pointer-sized
      // result like find_command does.
      benchmark::DoNotOptimize(it == map.end() ? nullptr : it->second);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_BaselineUnorderedMap)->Arg(1)->Arg(0)->ArgName("hit");

}  // namespace

BENCHMARK_MAIN();
