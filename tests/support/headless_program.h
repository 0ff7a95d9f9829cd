// zephyn-headless in a private root for one test: the settings files of its resource folder,
// the environment it is given (headless_env plus the test's own variables), and its start-up,
// waited for until the application state is ready. The root goes when the helper goes, so a
// client started from it is to be ended first (declare the helper before the client).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/fake_backend.h"
#include "support/headless_client.h"
#include "support/headless_env.h"
#include "support/temp_dir.h"

namespace zephyn::testing {

// base.yaml of most tests: the "test" settings and the client credentials of the sign-in.
inline constexpr std::string_view kBaseSettings =
    "active_config: test\nim_basic_auth: \"id:secret\"\n";
// A WebSocket address nobody listens on.
inline constexpr std::string_view kNoWebSocket = "ws://127.0.0.1:9/ws";

// test.yaml naming the database file and the backend's addresses.
inline std::string test_settings(std::string_view base_url, std::string_view ws_url = kNoWebSocket,
                                 std::string_view sqlite_file = "t.sqlite") {
  std::string out = "database:\n  sqlite_file: ";
  out.append(sqlite_file).append("\nbackend:\n  base_url: ").append(base_url);
  out.append("\n  ws_url: ").append(ws_url).append("\n");
  return out;
}

// login_command's arguments for a password sign-in as alice.
inline nlohmann::json password_login_args(bool async_data = true) {
  return nlohmann::json{{"data",
                         {{"grantType", "password"},
                          {"systemType", "2"},
                          {"deviceType", "PC"},
                          {"clientId", "c"},
                          {"account", "alice"},
                          {"password", "pw"},
                          {"asyncData", async_data}}}};
}

// The backend's answer to a password sign-in of `uid`: tokens "T-<uid>" and "R-<uid>" unless
// `token` is given.
inline ScriptedReply login_reply(const std::string& uid, std::string token = {}) {
  if (token.empty()) token = "T-" + uid;
  return ScriptedReply::envelope(200, nlohmann::json{{"token", token},
                                                     {"client", "pc"},
                                                     {"refreshToken", "R-" + uid},
                                                     {"uid", uid},
                                                     {"expire", "7d"}});
}

// Signs in through login_command with password_login_args(); the reply names `uid`.
inline void sign_in(HeadlessClient& app, const std::string& uid = "u1", bool async_data = true) {
  auto login = app.invoke("login_command", password_login_args(async_data));
  ASSERT_EQ(login["ok"]["uid"], uid) << login.dump() << app.error_output();
}

class HeadlessProgram {
 public:
  explicit HeadlessProgram(std::string_view prefix = "zephyn-headless")
      : dir_(prefix), env_(headless_env(dir_.path())) {
    std::filesystem::create_directories(dir_ / "resources/configuration");
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  // The environment the next start gives the program.
  std::map<std::string, std::string>& env() { return env_; }

  // Writes `text` to root/rel, making the folders on the way.
  void write(const std::filesystem::path& rel, std::string_view text) const {
    const auto file = dir_ / rel;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  void write_settings(std::string_view base_yaml, std::string_view test_yaml) const {
    write("resources/configuration/base.yaml", base_yaml);
    write("resources/configuration/test.yaml", test_yaml);
  }

  // Starts the program in the root with env() and `extra` on top; `input` is already waiting
  // on its standard input.
  std::unique_ptr<HeadlessClient> start(const std::map<std::string, std::string>& extra = {},
                                        std::string input = {}) const {
    HeadlessClient::Options o;
    o.program = ZEPHYN_HEADLESS_PROGRAM;
    o.env = env_;
    for (const auto& [k, v] : extra) o.env[k] = v;
    o.cwd = dir_.path();
    o.input = std::move(input);
    return std::make_unique<HeadlessClient>(o);
  }
  // The same, once the program has announced that its state is ready.
  std::unique_ptr<HeadlessClient> start_ready(
      const std::map<std::string, std::string>& extra = {}) const {
    auto client = start(extra);
    EXPECT_TRUE(client->wait_for_event("app-state-ready").has_value()) << client->error_output();
    return client;
  }

 private:
  TempDir dir_;
  std::map<std::string, std::string> env_;
};

}  // namespace zephyn::testing
