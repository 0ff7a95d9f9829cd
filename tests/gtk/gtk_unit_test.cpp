// The GTK back end's pure parts: which pages are the program's own, and page addresses.
#include <gtest/gtest.h>

#include "shell/gtk/gtk_backend.h"

namespace zephyn::shell::gtk {
namespace {

TEST(GtkOrigin, OwnPagesAreTheApplicationOriginAndTheDevelopmentServerOnly) {
  const std::optional<std::string> none;
  const std::optional<std::string> dev = "http://127.0.0.1:6130/";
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
  for (const auto& c : cases) {
    EXPECT_EQ(is_own_page(c.url, none), c.own_release) << c.url;
    EXPECT_EQ(is_own_page(c.url, dev), c.own_dev) << c.url;
  }
}

TEST(GtkOrigin, PageUrlPutsPathsOnTheOrigin) {
  const std::optional<std::string> dev = "http://127.0.0.1:6130/";
  EXPECT_EQ(page_url("/login", std::nullopt), "zephyn://localhost/login");
  EXPECT_EQ(page_url("home", std::nullopt), "zephyn://localhost/home");
  EXPECT_EQ(page_url("", std::nullopt), "zephyn://localhost/");
  EXPECT_EQ(page_url("/login", dev), "http://127.0.0.1:6130/login");
  EXPECT_EQ(page_url("https://example.com/x", std::nullopt), "https://example.com/x");
}

TEST(GtkBridgeScript, DefinesTheGlobalObjectOverTheMessageHandler) {
  const std::string script = bridge_init_script("0123abcd");
  EXPECT_NE(script.find("const key = '0123abcd';"), std::string_view::npos);
  EXPECT_EQ(script.find("__ZEPHYN_BRIDGE_KEY__"), std::string_view::npos);
  EXPECT_NE(script.find("window.__ZEPHYN__ = api"), std::string_view::npos);
  EXPECT_NE(script.find("messageHandlers.zephyn.postMessage"), std::string_view::npos);
  EXPECT_NE(script.find("'log://log'"), std::string_view::npos);
}

}  // namespace
}  // namespace zephyn::shell::gtk
