// HeadlessClient: starts zephyn-headless as a child process with a chosen environment and
// drives it over its JSON-lines protocol (docs/headless.md). Every output line is kept;
// waits are for a matching line, bounded by a deadline so that a broken program fails the
// test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/patience.h"

namespace zephyn::testing {

class HeadlessClient {
 public:
  struct Options {
    std::filesystem::path program;
    // The child's whole environment (PATH is added when missing); nothing is inherited.
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::filesystem::path cwd;  // empty: the current one
    // Bytes already waiting on standard input when the program starts (a pipe holds 64 KiB).
    std::string input;
  };

  // Starts the program; throws std::runtime_error when it cannot be started.
  explicit HeadlessClient(Options options);
  ~HeadlessClient();  // closes standard input and waits for the program
  HeadlessClient(const HeadlessClient&) = delete;
  HeadlessClient& operator=(const HeadlessClient&) = delete;

  static constexpr std::chrono::seconds kDeadline = kPatience;

  // Sends one request as a line.
  void send(const nlohmann::json& request);
  // Sends bytes as they are (line breaks included): for malformed input.
  void send_bytes(std::string_view bytes);

  // Sends a command and returns its reply line ({"id", "ok"} or {"id", "error"}), or null
  // when the program ended first or the deadline passed.
  nlohmann::json invoke(const std::string& cmd, nlohmann::json args = nlohmann::json::object(),
                        const std::string& window = "login", const std::string& origin = "local");
  // The bytes of a reply line {"id",.."bytes":"<Base64>"}; nullopt for any other line (an
  // "ok" or "error" reply, Base64 that does not decode).
  static std::optional<std::string> bytes_of(const nlohmann::json& reply);
  // Sends a control request (its other keys given in `fields`) and returns the reply line.
  nlohmann::json control(const std::string& control,
                         nlohmann::json fields = nlohmann::json::object());
  // Emits a front-end event from `window` and returns the reply line.
  nlohmann::json emit(const std::string& event, nlohmann::json payload,
                      const std::string& window = "login");

  // The first output line from index `from` (0: the beginning) that matches, waiting for it
  // if needed.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         std::size_t from = 0);
  // How many output lines have come so far: an index for wait_for.
  std::size_t line_count() const;
  // The same line exactly as written (key order kept), or nullopt.
  std::optional<std::string> wait_for_raw(const std::function<bool(const nlohmann::json&)>& match);
  // Waits for the event line of this name.
  std::optional<nlohmann::json> wait_for_event(const std::string& name);

  // Sends a command and returns its reply line exactly as written (key order kept), or
  // an empty text when none came.
  std::string invoke_raw(const std::string& cmd, nlohmann::json args = nlohmann::json::object());

  // Every output line so far, in order.
  std::vector<nlohmann::json> lines() const;
  // The same lines exactly as written (key order kept).
  std::vector<std::string> raw_lines() const;
  // What the program wrote to standard error so far.
  std::string error_output() const;

  // Closes standard input and waits for the exit status (-1 when the deadline passed and
  // the program had to be killed; 128 + signal when a signal ended it).
  int finish();
  // Waits for the program to end by itself, without closing its input.
  int wait_exit();
  // The program's process id, for looking at it from outside (/proc).
  pid_t pid() const { return pid_; }

 private:
  // The reply to request `id`, looked for among the lines from index `from` (the count when
  // the request was sent: no reply comes before its request).
  std::optional<nlohmann::json> wait_for_reply(std::int64_t id, std::size_t from);
  // Index of the first line from `from` on that matches, waiting for it; the caller holds mu_.
  std::optional<std::size_t> wait_index(std::unique_lock<std::mutex>& lock,
                                        const std::function<bool(const nlohmann::json&)>& match,
                                        std::size_t from = 0);
  void read_stdout();
  void read_stderr();
  int reap(bool close_input);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::thread out_thread_, err_thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> lines_;
  std::vector<std::string> raw_lines_;
  std::string stderr_;
  bool out_closed_ = false;
  bool err_closed_ = false;
  std::optional<int> status_;
  std::int64_t next_id_ = 1;
};

}  // namespace zephyn::testing
