/*
 * Counts and carries a connection's outgoing frame texts. FrameBudget keeps, under its mutex, a
 * tally of frames and bytes from when a sender takes room until the sending task gives it back. A
 * refused take leaves the tally unchanged. FrameSender always takes room first, then passes the
 * text to the shortcut or the channel, and returns the room when neither keeps it. PendingFrames
 * is a separate, unlocked deque with its own byte total, trimmed from the oldest end.
 */
#include "websocket/frame_queue.h"

#include <fmt/format.h>

namespace zephyn::websocket {

std::string queue_full_text(const FrameQueueLimits& limits) {
  return fmt::format("outgoing queue full (limit {} frames, {} bytes)", limits.frames,
                     limits.bytes);
}

// The bytes_ > limit test comes first so that limits_.bytes - bytes_ cannot wrap below zero.
// Example: a 16-byte limit, 10 bytes held and a 7-byte frame gives 7 > 6, so the frame is refused.
bool FrameBudget::take(std::size_t size, bool* alone) {
  std::lock_guard lk(mu_);
  if (alone) *alone = frames_ == 0;
  // bytes_ may stand above the limit: an empty queue took one frame larger than it.
  if (frames_ > 0 &&
      (frames_ >= limits_.frames || bytes_ > limits_.bytes || size > limits_.bytes - bytes_))
    return false;
  ++frames_;
  bytes_ += size;
  return true;
}

void FrameBudget::give_back(std::size_t size, std::size_t count) {
  std::lock_guard lk(mu_);
  frames_ -= count;
  bytes_ -= size;
}

std::size_t FrameBudget::frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}

std::size_t FrameBudget::bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

FramePut FrameSender::send(std::string text) const {
  const std::size_t size = text.size();
  bool alone = false;
  if (!budget_->take(size, &alone)) return FramePut::Full;
  // A sending task that is gone refuses the frame whichever way it would go.
  if (alone && shortcut_ && !channel_.is_closed() && (*shortcut_)(text)) return FramePut::Queued;
  // The room is only given back when the channel refuses the text. A queued text stays counted
  // until the sending task gives it back.
  if (channel_.send(std::move(text))) return FramePut::Queued;
  budget_->give_back(size);
  return FramePut::Closed;
}

FramePut FrameSender::queue(std::string text) const {
  const std::size_t size = text.size();
  if (!budget_->take(size)) return FramePut::Full;
  if (channel_.send(std::move(text))) return FramePut::Queued;
  budget_->give_back(size);
  return FramePut::Closed;
}

// The shortcut and channel checks come before take(), so a text that cannot go now never touches
// the tally.
bool FrameSender::write_now(std::string& text) const {
  if (!shortcut_ || channel_.is_closed()) return false;
  const std::size_t size = text.size();
  bool alone = false;
  if (!budget_->take(size, &alone)) return false;
  // When another frame is counted, writing now would pass it, so the room is returned instead.
  if (alone && (*shortcut_)(text)) return true;
  budget_->give_back(size);
  return false;
}

void FrameSender::set_shortcut(FrameShortcut shortcut) {
  shortcut_ = shortcut ? std::make_shared<const FrameShortcut>(std::move(shortcut)) : nullptr;
}

FrameQueue make_frame_queue(FrameQueueLimits limits) {
  auto channel = make_channel<std::string>();
  auto budget = std::make_shared<FrameBudget>(limits);
  return FrameQueue{FrameSender(std::move(channel.sender), budget), std::move(channel.receiver),
                    budget};
}

std::size_t PendingFrames::push(std::string text, const FrameQueueLimits& limits) {
  bytes_ += text.size();
  texts_.push_back(std::move(text));
  std::size_t dropped = 0;
  // The size() > 1 guard keeps the newest text even when it alone exceeds the byte limit. With a
  // two-frame limit, a third push drops one text.
  while (texts_.size() > 1 && (texts_.size() > limits.frames || bytes_ > limits.bytes)) {
    bytes_ -= texts_.front().size();
    texts_.pop_front();
    ++dropped;
  }
  return dropped;
}

// The bytes are added back so that bytes() stays the sum of the texts. Nothing is dropped here.
void PendingFrames::push_front(std::deque<std::string> texts) {
  for (const auto& t : texts) bytes_ += t.size();
  texts_.insert(texts_.begin(), std::make_move_iterator(texts.begin()),
                std::make_move_iterator(texts.end()));
}

std::deque<std::string> PendingFrames::take_all() {
  std::deque<std::string> out;
  out.swap(texts_);
  bytes_ = 0;
  return out;
}

}  // namespace zephyn::websocket
