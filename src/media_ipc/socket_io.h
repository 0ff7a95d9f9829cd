// Unix-socket plumbing of the media helper's protocol: one message with descriptors beside it
// (SCM_RIGHTS), and length-prefixed frames on a stream socket. Failures are errno values; no
// call raises SIGPIPE.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/safe_open.h"
#include "media_ipc/wire.h"

namespace zephyn::media_ipc {

// Sends `bytes` as one message with `fds` passed beside it.
Result<void, int> send_with_descriptors(int socket, std::span<const std::uint8_t> bytes,
                                        std::span<const int> fds);

struct ReceivedMessage {
  std::vector<std::uint8_t> bytes;
  std::vector<FileDescriptor> fds;  // close-on-exec
  bool truncated = false;           // the message or its descriptors did not fit
};
// One message of at most `max_bytes` with at most `max_fds` descriptors; an empty message with
// no descriptors is the peer's end.
Result<ReceivedMessage, int> receive_with_descriptors(int socket, std::size_t max_bytes,
                                                      std::size_t max_fds);

// Writes one frame whole.
Result<void, int> write_frame(int socket, FrameKind kind, std::span<const std::uint8_t> payload);

struct Frame {
  FrameKind kind = FrameKind::Done;
  std::string payload;
};

enum class ReadFailure {
  Closed,     // the peer ended the stream (before a whole frame)
  TimedOut,   // nothing complete by the deadline
  Malformed,  // a frame larger than kMaxFramePayload
  Error,      // the socket failed (errno in `code`)
};
struct ReadError {
  ReadFailure failure;
  int code = 0;
};
// Reads the next frame, waiting until `deadline` at most (none: no limit). With `data_into`, a
// Data frame's payload is appended there instead (read in place, no copy), at most `room`
// bytes more: a larger one is Malformed.
Result<Frame, ReadError> read_frame(int socket,
                                    std::optional<std::chrono::steady_clock::time_point> deadline,
                                    std::vector<std::uint8_t>* data_into = nullptr,
                                    std::size_t room = 0);

}  // namespace zephyn::media_ipc
