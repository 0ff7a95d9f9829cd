// Which display back end GDK takes when the environment names both a Wayland display and an
// X display: X11 (XWayland), unless GDK_BACKEND says otherwise. The test's Wayland display
// does not exist, so a user's choice of Wayland leaves no display at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "shell/gtk/gtk_backend.h"

namespace zephyn::shell::gtk {
namespace {

TEST(DisplayServer, TheBackEndTakenFollowsThePreferenceAndTheUsersChoice) {
  const char* expected = std::getenv("ZEPHYN_TEST_EXPECT_BACKEND");
  ASSERT_NE(expected, nullptr) << "set ZEPHYN_TEST_EXPECT_BACKEND";
  ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr);
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  const bool opened = display_available();
  EXPECT_EQ(opened ? display_backend_name() : std::string("none"), expected);
}

}  // namespace
}  // namespace zephyn::shell::gtk
