// A loopback WebSocket peer for the real-time benchmarks, lean enough that it is not what is
// measured: it answers heartbeats ({"type":"2"} -> {"type":"3","timestamp":...}), counts every
// other frame it receives with the time the last one arrived, and pushes frames back to back
// to its latest connection. Beside it, a bare Beast client: the baseline that writes the same
// frames, or answers each frame it reads, with nothing else in its way.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zephyn::bench {

class WsPeer {
 public:
  using Clock = std::chrono::steady_clock;

  WsPeer();  // listens on 127.0.0.1, an ephemeral port
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // ws://127.0.0.1:<port>/ws

  // Frames received so far over every connection (heartbeats not counted).
  std::uint64_t received() const;
  // When the last counted frame arrived.
  Clock::time_point last_received_at() const;
  // The last counted frame's text.
  std::string last_text() const;
  // Waits until received() reaches n; false after `deadline`.
  bool wait_received(std::uint64_t n,
                     std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // Waits until n connections have been upgraded.
  bool wait_upgraded(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(30));

  // Writes the frames to the latest connection, each as its own text frame, one right after
  // the other; returns at once.
  void send(std::vector<std::string> frames);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A plain synchronous Beast client connected to 127.0.0.1:<port>/ws.
class BareWsClient {
 public:
  explicit BareWsClient(std::uint16_t port);
  ~BareWsClient();
  BareWsClient(const BareWsClient&) = delete;
  BareWsClient& operator=(const BareWsClient&) = delete;

  // Writes `count` text frames of `frame`, one write each.
  void write_frames(const std::string& frame, std::size_t count);
  // From now on answers every frame it reads with `answer`, on a thread of its own, until
  // the client goes.
  void answer_each(std::string answer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zephyn::bench
