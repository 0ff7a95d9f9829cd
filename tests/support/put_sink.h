// PutSink: an HTTPS server on 127.0.0.1 that takes uploads without keeping them. Each
// request body is streamed into a byte count and a SHA-256 digest; method, target and
// headers are recorded. Replies are scripted in order (then a standing reply): a status
// with a body, a stall after the request head (nothing more is read or written), or a drop
// of the connection after the head.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_backend.h"
#include "support/patience.h"

namespace zephyn::testing {

struct ReceivedUpload {
  std::string method;
  std::string target;
  Headers headers;  // in arrival order
  bool chunked = false;
  bool complete = false;  // the whole body was read
  std::uint64_t bytes = 0;
  std::string sha256;  // lower-case hex of the body's bytes

  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct SinkReply {
  enum class Action { Reply, Stall, Drop };
  Action action = Action::Reply;
  unsigned status = 200;
  Headers headers;
  std::string body;

  static SinkReply status_only(unsigned status) { return {Action::Reply, status, {}, {}}; }
  static SinkReply text(unsigned status, std::string body, std::string content_type) {
    return {Action::Reply, status, {{"Content-Type", std::move(content_type)}}, std::move(body)};
  }
  static SinkReply stall() { return {Action::Stall, 0, {}, {}}; }
  static SinkReply drop() { return {Action::Drop, 0, {}, {}}; }
};

class PutSink {
 public:
  PutSink();
  ~PutSink();
  PutSink(const PutSink&) = delete;
  PutSink& operator=(const PutSink&) = delete;

  // "https://127.0.0.1:<port>".
  std::string base_url() const;
  // The certificate a client must trust, in PEM.
  std::filesystem::path ca_file() const;

  void enqueue(SinkReply reply);
  void set_standing(SinkReply reply);

  // Uploads seen so far: heads of stalled or dropped ones too, once their head was read.
  std::vector<ReceivedUpload> uploads() const;
  bool wait_for_uploads(std::size_t n, std::chrono::milliseconds timeout = kPatience) const;
  // TLS handshakes begun, whether or not they succeeded.
  std::size_t connections() const;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zephyn::testing
