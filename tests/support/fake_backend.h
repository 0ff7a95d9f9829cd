// FakeBackend: a scripted stand-in for the instant-messaging backend on 127.0.0.1.
//
// Replies are scripted per method and path: queued one-shot replies are used first, in order,
// then the standing reply or handler; an unscripted request gets HTTP 404 with an empty body.
// Every request is recorded before it is answered. With Options::tls the server speaks HTTPS
// with a certificate made at start-up, trusted by a client through ca_file().
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/patience.h"

namespace zephyn::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// First header of that name (case-insensitive), and how many of that name there are.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);
std::size_t count_header(const Headers& headers, std::string_view name);

struct RecordedRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // target before "?"
  std::string query;   // target after "?", still encoded; empty when there is none
  bool has_query = false;
  Headers headers;  // in arrival order
  std::string body;

  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct ScriptedReply {
  enum class Action {
    Reply,  // send the reply after `delay`
    Drop,   // close the connection without a byte
    Stall,  // keep the connection open and silent until the backend stops
  };
  Action action = Action::Reply;
  unsigned status = 200;
  Headers headers{{"Content-Type", "application/json"}};
  std::string body;
  std::chrono::milliseconds delay{0};  // before the head is written
  // When non-empty the body goes out chunked instead: each piece after its own pause.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> chunks;
  // With chunks: stay silent after the last piece instead of ending the body.
  bool stall_after_chunks = false;

  // {"code": code, "msg": msg, "data": data} (msg and data left out when not given).
  static ScriptedReply envelope(int code, std::optional<nlohmann::json> data = std::nullopt,
                                std::optional<std::string> msg = std::nullopt);
  // The same with "success" (true for code 200), which the room, member and contact calls
  // require.
  static ScriptedReply envelope_with_success(int code,
                                             std::optional<nlohmann::json> data = std::nullopt,
                                             std::optional<std::string> msg = std::nullopt);
  static ScriptedReply json(const nlohmann::json& body, unsigned status = 200);
  static ScriptedReply text(std::string body, unsigned status = 200,
                            std::string content_type = "application/json");
  static ScriptedReply drop();
  static ScriptedReply stall();
};

class FakeBackend {
 public:
  struct Options {
    bool tls = false;
  };
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  FakeBackend();
  explicit FakeBackend(Options options);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", without a trailing "/".
  std::string base_url() const;
  std::uint16_t port() const;
  // The PEM certificate a client must trust (TLS only).
  std::optional<std::filesystem::path> ca_file() const;

  // Paths are the request path with its leading "/", e.g. "/im/chat/msg/page".
  void on(std::string method, std::string path, ScriptedReply reply);
  void on(std::string method, std::string path, Handler handler);
  void enqueue(std::string method, std::string path, ScriptedReply reply);
  // For paths that carry values ("/mkfile/12/key/..."): used when no exact path matches;
  // the longest matching prefix wins.
  void on_prefix(std::string method, std::string prefix, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t request_count() const;
  // Waits (on a condition variable, not by polling) until at least n requests have arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = kPatience) const;
  void clear_requests();

  // Stops serving; stalled and delayed replies end with their connections. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zephyn::testing
