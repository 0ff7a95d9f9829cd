// A page's restart request belongs to the application that heard it: the program asks it as it
// ends, and a later application in the same process starts without one.
#include <gtest/gtest.h>

#include <memory>

#include "manifest/permissions.h"
#include "media_ipc/media_helper_client.h"
#include "plugins/module_app.h"
#include "plugins/platform_modules.h"

namespace zephyn {
namespace {

TEST(ProcessModule, ARestartIsAskedOfTheApplicationThatHeardIt) {
  media_ipc::MediaHelper media;
  auto make = [&] {
    return std::make_unique<testing::ModuleApp>(
        [&](shell::AppBuilder& b) {
          for (auto& m : make_platform_modules(manifest::permission_table(), {}, {}, media))
            if (m->name() == "process") b.module(std::move(m));
        },
        true, "zephyn-process");
  };
  auto first = make();
  EXPECT_FALSE(restart_requested(first->app()));
  EXPECT_EQ(first->call_text("plugin:process|restart"), R"({"ok":null})");
  EXPECT_TRUE(restart_requested(first->app()));
  auto second = make();
  EXPECT_FALSE(restart_requested(second->app()));
}

}  // namespace
}  // namespace zephyn
