// Every declared command name reaches a body of its own in the running program: a module whose
// registration went missing, or a name still holding the placeholder body, fails here.
#include <gtest/gtest.h>

#include <string>

#include "lib/dispatcher.h"
#include "shell/ipc.h"
#include "support/headless_program.h"

namespace zephyn {
namespace {

using nlohmann::json;
using testing::HeadlessProgram;

TEST(DeclaredCommands, EveryNameAnswersFromItsOwnBodyInTheProgram) {
  HeadlessProgram program;
  program.write_settings(testing::kBaseSettings, testing::test_settings("http://127.0.0.1:9/api"));
  auto app = program.start_ready();
  // The names come from the dispatcher's own table, so a name added there is called here too.
  const auto table = command_table();
  ASSERT_EQ(table.size(), 57u);
  for (const CommandEntry& entry : table) {
    const std::string name(entry.name);
    // Empty arguments: a body refuses them with its own text, which is all this needs.
    const json reply = app->invoke(name);
    ASSERT_TRUE(reply.is_object()) << name << " got no reply\n" << app->error_output();
    ASSERT_TRUE(reply.contains("ok") || reply.contains("error")) << name << ": " << reply.dump();
    if (!reply.contains("error")) continue;
    const json& error = reply["error"];
    EXPECT_NE(error, not_built_text(name)) << name;
    EXPECT_NE(error, shell::command_not_found_text(name)) << name;
    EXPECT_NE(error, shell::command_not_allowed_text(name)) << name;
  }
  EXPECT_EQ(app->finish(), 0) << app->error_output();
}

}  // namespace
}  // namespace zephyn
