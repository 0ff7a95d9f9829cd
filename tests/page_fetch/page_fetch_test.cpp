// The fetch loop's transfers sharing one budget of held body bytes: what they hold together
// stays within it, those it cannot take wait holding nothing, every body still comes whole when
// read one after the other, and a cancelled transfer gives its share back at once.
#include "page_fetch/page_fetch.h"

#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <thread>

#include "support/body_server.h"

namespace zephyn::page_fetch {
namespace {

using testing::BodyServer;

constexpr std::uint64_t kBudget = std::uint64_t{16} << 20;
constexpr std::uint64_t kBody = std::uint64_t{5} << 20;  // more than a transfer holds alone
constexpr int kTransfers = 10;                           // together three budgets and more

class SharedBudget : public ::testing::Test {
 protected:
  // Starts the transfers and waits until each has paused: for its own hold, or for the budget.
  void start_all() {
    fetches.clear();
    for (int i = 0; i < kTransfers; ++i) {
      FetchParams params;
      params.method = "GET";
      params.url = peer.base_url() + "/bytes/" + std::to_string(kBody + i);
      params.held_bytes = budget;
      auto head = std::make_shared<std::promise<bool>>();
      fetches.push_back(loop.start(std::move(params), [head](Result<FetchHead, std::string> h) {
        head->set_value(h.ok());
      }));
      ASSERT_TRUE(head->get_future().get()) << i;
    }
    const auto until = std::chrono::steady_clock::now() + testing::kPatience;
    auto all_paused = [&] {
      return std::all_of(fetches.begin(), fetches.end(), [](auto& f) { return f->paused(); });
    };
    while (!all_paused() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(all_paused());
  }

  std::uint64_t held() const {
    return std::accumulate(fetches.begin(), fetches.end(), std::uint64_t{0},
                           [](std::uint64_t sum, auto& f) { return sum + f->buffered(); });
  }

  static Result<FetchChunk, std::string> read(PageFetch& fetch) {
    std::promise<Result<FetchChunk, std::string>> got;
    auto refused = fetch.read([&](Result<FetchChunk, std::string> c) { got.set_value(c); });
    if (!refused) return Err(refused.error());
    return got.get_future().get();
  }

  BodyServer peer{false};
  std::shared_ptr<shell::Budget> budget = std::make_shared<shell::Budget>(kBudget);
  FetchLoop loop;
  std::vector<std::shared_ptr<PageFetch>> fetches;
};

TEST_F(SharedBudget, TheTransfersHoldNoMoreThanItAndEachBodyStillComesWhole) {
  start_all();
  // Every byte held is counted, each buffer at its size, and the count stays within the budget.
  EXPECT_LE(held(), budget->used());
  EXPECT_LE(budget->used(), kBudget);
  // Some transfers could not take a buffer: they wait holding nothing.
  EXPECT_TRUE(
      std::any_of(fetches.begin(), fetches.end(), [](auto& f) { return f->buffered() == 0; }));

  // Read one after the other: the one read never waits behind those not read yet.
  for (int i = 0; i < kTransfers; ++i) {
    std::string body;
    for (;;) {
      auto chunk = read(*fetches[i]);
      ASSERT_TRUE(chunk.ok()) << chunk.error();
      EXPECT_LE(budget->used(), kBudget);
      body.append(chunk->bytes.begin(), chunk->bytes.end());
      if (chunk->ended) break;
    }
    ASSERT_EQ(body.size(), kBody + i);
    for (std::size_t at = 0; at < body.size(); ++at)
      ASSERT_EQ(body[at], BodyServer::byte_at(at)) << i << " at " << at;
  }
  EXPECT_EQ(budget->used(), 0u);
}

TEST_F(SharedBudget, CancelledTransfersGiveTheirShareBackAtOnce) {
  start_all();
  EXPECT_GT(budget->used(), 0u);
  for (auto& f : fetches) f->cancel();
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_EQ(held(), 0u);
  EXPECT_TRUE(loop.wait_until_running(0, testing::kPatience));
}

}  // namespace
}  // namespace zephyn::page_fetch
