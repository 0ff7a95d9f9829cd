// BodyServer: an HTTP(S) peer on 127.0.0.1 that sends generated bodies of any size without
// holding them, and counts what it managed to write. Paths: "/bytes/<n>" (a Content-Length
// body of n bytes), "/chunked/<n>" (the same, chunked), "/slow/<n>" (a head announcing 2n
// bytes, n of them, then silence), "/held/<n>" (a head announcing n bytes, the bytes once
// release_held() is called), "/stall" (a head that never comes).
// Byte i of every body is byte_at(i).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/patience.h"

namespace zephyn::testing {

class BodyServer {
 public:
  explicit BodyServer(bool tls);
  ~BodyServer();
  BodyServer(const BodyServer&) = delete;
  BodyServer& operator=(const BodyServer&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base_url() const;
  // The certificate a client must trust (TLS only).
  std::optional<std::filesystem::path> ca_file() const;

  static char byte_at(std::uint64_t offset) { return static_cast<char>(offset % 251); }

  // Body bytes handed to the socket so far, over every request.
  std::uint64_t bytes_sent() const;
  // Requests whose head was read, and bodies written to their end.
  std::size_t requests() const;
  std::size_t bodies_done() const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = kPatience) const;

  // Lets the bodies of "/held/<n>" go, those waiting and those to come.
  void release_held();

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zephyn::testing
