// The GTK back end's pure parts: which pages are the program's own, page addresses, and the
// reply bytes held for pages without the web extension.
#include <gtest/gtest.h>

#include "shell/gtk/gtk_backend.h"
#include "shell/gtk/gtk_webview_ipc_held.h"

namespace zephyn::shell::gtk {
namespace {

// Each URL is checked twice, once with no development server (a release build) and once with one
// at port 6130.
TEST(GtkOrigin, OwnPagesAreTheApplicationOriginAndTheDevelopmentServerOnly) {
  const std::optional<std::string> none;
  const std::optional<std::string> dev = "http://127.0.0.1:6130/";
  // Each row gives a URL and whether it is the program's own page in each mode.
  const struct {
    const char* url;
    bool own_release;
    bool own_dev;
  } cases[] = {
      {"zephyn://localhost/login", true, true},
      {"zephyn://localhost", true, true},
      {"zephyn://localhost?x=1", true, true},
      {"zephyn://localhost.evil.example/login", false, false},
      {"zephyn://localhostx/", false, false},
      {"zephyn-file://localhost/home/a.png", false, false},
      {"http://127.0.0.1:6130/login", false, true},
      {"http://127.0.0.1:61300/login", false, false},
      {"http://127.0.0.1:6130.evil/", false, false},
      {"https://example.com/zephyn://localhost/", false, false},
      {"about:blank", false, false},
      {"", false, false},
  };
  // From the rows: the host must be exactly localhost, with a path, a query or nothing after it,
  // so "localhost.evil.example" and "localhostx" fail. The zephyn-file scheme is never own. The
  // dev server counts only for its exact origin, so port 61300 and "6130.evil" fail. The origin
  // appearing inside another URL's path does not count.
  for (const auto& c : cases) {
    EXPECT_EQ(is_own_page(c.url, none), c.own_release) << c.url;
    EXPECT_EQ(is_own_page(c.url, dev), c.own_dev) << c.url;
  }
}

// Paths go on the app origin with or without a leading slash, empty gives the root, the dev server
// replaces the origin when set, and a full URL passes through unchanged.
TEST(GtkOrigin, PageUrlPutsPathsOnTheOrigin) {
  const std::optional<std::string> dev = "http://127.0.0.1:6130/";
  EXPECT_EQ(page_url("/login", std::nullopt), "zephyn://localhost/login");
  EXPECT_EQ(page_url("home", std::nullopt), "zephyn://localhost/home");
  EXPECT_EQ(page_url("", std::nullopt), "zephyn://localhost/");
  EXPECT_EQ(page_url("/login", dev), "http://127.0.0.1:6130/login");
  EXPECT_EQ(page_url("https://example.com/x", std::nullopt), "https://example.com/x");
}

TEST(GtkBridgeScript, DefinesTheGlobalObjectOverTheMessageHandler) {
  // The key is placed into the script as a quoted string literal in place of the placeholder,
  // which must then be gone.
  const std::string script = bridge_init_script("0123abcd");
  EXPECT_NE(script.find("const key = '0123abcd';"), std::string_view::npos);
  EXPECT_EQ(script.find("__ZEPHYN_BRIDGE_KEY__"), std::string_view::npos);
  EXPECT_NE(script.find("window.__ZEPHYN__ = api"), std::string_view::npos);
  EXPECT_NE(script.find("messageHandlers.zephyn.postMessage"), std::string_view::npos);
  EXPECT_NE(script.find("'log://log'"), std::string_view::npos);
}

// A page as the holder sees it: something alive at a generation.
struct FakePage {
  std::uint64_t generation = 0;
};

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t value) {
  return std::vector<std::uint8_t>(n, value);
}

// A take succeeds only when the held page is this same object and its current generation equals
// the generation the bytes were held at; for example, bytes held for `a` at 0 are refused once `a`
// reaches 1.
HeldReplyBytes::MayTake shown_by(const std::shared_ptr<FakePage>& asking) {
  return [asking](const std::shared_ptr<void>& page, std::uint64_t generation) {
    return page.get() == asking.get() && asking->generation == generation;
  };
}

TEST(HeldReplyBytes, GivenOnceAndOnlyToTheirPageAtItsGeneration) {
  HeldReplyBytes held;
  auto a = std::make_shared<FakePage>();
  auto b = std::make_shared<FakePage>();
  // The arguments are the token, the page, its generation at hold time, and the bytes.
  held.hold("t1", a, 0, filled(3, 7));
  // Another view, or the same page after it moved on, finds nothing; the bytes stay.
  EXPECT_FALSE(held.take("t1", shown_by(b)));
  a->generation = 1;
  EXPECT_FALSE(held.take("t1", shown_by(a)));
  a->generation = 0;
  EXPECT_FALSE(held.take("t2", shown_by(a)));
  EXPECT_EQ(held.replies(), 1u);
  auto got = held.take("t1", shown_by(a));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, filled(3, 7));
  // A successful take removes the entry, so the bytes can be taken only once.
  EXPECT_FALSE(held.take("t1", shown_by(a)));
  EXPECT_EQ(held.replies(), 0u);
  EXPECT_EQ(held.bytes(), 0u);
}

TEST(HeldReplyBytes, APageThatMovesOnOrGoesLeavesNothingHeld) {
  HeldReplyBytes held;
  auto a = std::make_shared<FakePage>();
  auto b = std::make_shared<FakePage>();
  auto c = std::make_shared<FakePage>();
  // 10 + 20 + 30 + 40 = 100 bytes across four replies before any page goes.
  held.hold("a1", a, 0, filled(10, 1));
  held.hold("b1", b, 0, filled(20, 2));
  held.hold("a2", a, 0, filled(30, 3));
  held.hold("c1", c, 0, filled(40, 4));
  c.reset();  // its window closed: whatever page moves on next takes its bytes along
  // Letting `a` go drops a1 and a2, and also c1, whose page was destroyed above, leaving only b's
  // 20 bytes.
  held.let_go(a.get());
  EXPECT_EQ(held.replies(), 1u);
  EXPECT_EQ(held.bytes(), 20u);
  EXPECT_FALSE(held.take("a1", shown_by(a)));
  EXPECT_TRUE(held.take("b1", shown_by(b)));
}

// With limits of 100 bytes and 4 replies, the oldest go first. Five 1-byte replies drop "0". 40 ×
// 3 = 120 drops "0", leaving 80. 10 + 10 + 95 = 115 still leaves 105 after dropping "0", so "1"
// goes too. A lone 150 stays as the newest. 4 × 25 = 100 is within the limit, so the limits are
// inclusive.
TEST(HeldReplyBytes, TheOldestGoWhenMoreThanTheLimitsAreHeld) {
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;  // held in this order, tokens "0", "1", ...
    std::vector<std::string> kept;
  } cases[] = {
      {"by count", {1, 1, 1, 1, 1}, {"1", "2", "3", "4"}},
      {"by bytes", {40, 40, 40}, {"1", "2"}},
      {"a large one drops all before it", {10, 10, 95}, {"2"}},
      {"one above the byte limit stays alone", {150}, {"0"}},
      {"within both", {25, 25, 25, 25}, {"0", "1", "2", "3"}},
  };
  for (const auto& c : cases) {
    HeldReplyBytes held({.max_bytes = 100, .max_replies = 4});
    auto page = std::make_shared<FakePage>();
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      held.hold(std::to_string(i), page, 0, filled(c.sizes[i], static_cast<std::uint8_t>(i)));
    EXPECT_EQ(held.replies(), c.kept.size()) << c.name;
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // Taking in token order rebuilds the kept list, and each reply's fill value proves its bytes
      // were not mixed up with another's.
      if (auto got = held.take(std::to_string(i), shown_by(page))) {
        EXPECT_EQ(*got, filled(c.sizes[i], static_cast<std::uint8_t>(i))) << c.name;
        kept.push_back(std::to_string(i));
      }
    }
    EXPECT_EQ(kept, c.kept) << c.name;
    // Once every kept reply is taken, no bytes remain counted.
    EXPECT_EQ(held.bytes(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace zephyn::shell::gtk
