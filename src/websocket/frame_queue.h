// The outgoing frames of the WebSocket client, bounded by count and by bytes: a connection's
// frame queue, which its sending task drains, and the values held back while a connection
// is being made. Refusing a frame is the back-pressure: the sender learns at once that the
// frame was not taken, nothing ever waits, and a peer that stops reading costs at most the
// bound. Every operation costs the same whatever the queue holds.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/async.h"
#include "websocket/types.h"

namespace zephyn::websocket {

// "outgoing queue full (limit 1000 frames, 16777216 bytes)".
std::string queue_full_text(const FrameQueueLimits& limits);

// What one connection's frames hold, from the moment they are queued until they are written.
// Shared by the senders and the sending task.
class FrameBudget {
 public:
  explicit FrameBudget(FrameQueueLimits limits) : limits_(limits) {}

  // Counts a frame of `size` bytes in; false, counting nothing, when it does not fit. An
  // empty queue takes any one frame, so no single frame is refused for its size alone.
  // `alone` tells whether nothing else was queued or being written then.
  bool take(std::size_t size, bool* alone = nullptr);
  // Counts `count` frames of `size` bytes in all out once they have been written.
  void give_back(std::size_t size, std::size_t count = 1);

  std::size_t frames() const;
  std::size_t bytes() const;
  const FrameQueueLimits& limits() const { return limits_; }

 private:
  const FrameQueueLimits limits_;
  mutable std::mutex mu_;
  std::size_t frames_ = 0;
  std::size_t bytes_ = 0;
};

enum class FramePut { Queued, Full, Closed };

// Writes a frame on the wire at once, bypassing the queue and its sending task, when the
// connection can take it now; true when it took the text (moved from), false when it left
// it alone. What it took is counted in the budget until written.
using FrameShortcut = std::function<bool(std::string& text)>;

// The sending end of a connection's frame queue; copies share the queue.
class FrameSender {
 public:
  FrameSender(Sender<std::string> channel, std::shared_ptr<FrameBudget> budget)
      : channel_(std::move(channel)), budget_(std::move(budget)) {}

  // Queues the text unless the queue is full or its sending task is gone. With nothing
  // queued or being written, the shortcut may write it at once instead: it then leaves
  // ahead of no other frame and behind none that was queued before it.
  FramePut send(std::string text) const;
  // As send(), but always through the queue, never the shortcut: frames that do not answer a
  // frame being read (a command's, a heartbeat) are written by the sending task in its turns.
  FramePut queue(std::string text) const;
  // Only the shortcut of send(): true when the text (moved from) is on its way, false when
  // it was left alone because something else is queued or the connection cannot take it now.
  bool write_now(std::string& text) const;
  const std::shared_ptr<FrameBudget>& budget() const { return budget_; }

  // The shortcut of every copy made from this one afterwards.
  void set_shortcut(FrameShortcut shortcut);

 private:
  Sender<std::string> channel_;
  std::shared_ptr<FrameBudget> budget_;
  std::shared_ptr<const FrameShortcut> shortcut_;
};

struct FrameQueue {
  FrameSender sender;
  Receiver<std::string> receiver;
  // The sending task gives back each frame it has written.
  std::shared_ptr<FrameBudget> budget;
};
FrameQueue make_frame_queue(FrameQueueLimits limits);

// The values held back while a connection is being made, as the frame texts they become:
// at most `limits.frames` of them and `limits.bytes` in all, the oldest dropped first (the
// newest is always kept).
class PendingFrames {
 public:
  // Appends the text and returns how many of the oldest were dropped to make room.
  std::size_t push(std::string text, const FrameQueueLimits& limits);
  // Puts texts that could not be sent back at the front, in their order.
  void push_front(std::deque<std::string> texts);
  std::deque<std::string> take_all();

  std::size_t size() const { return texts_.size(); }
  bool empty() const { return texts_.empty(); }
  std::size_t bytes() const { return bytes_; }
  const std::deque<std::string>& texts() const { return texts_; }

 private:
  std::deque<std::string> texts_;
  std::size_t bytes_ = 0;
};

}  // namespace zephyn::websocket
