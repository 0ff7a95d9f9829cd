/*
 * Moves the helper protocol's bytes over Unix sockets: whole messages with passed descriptors for
 * requests, and length-prefixed frames for answers. Sends retry interrupted calls and use
 * MSG_NOSIGNAL, so a gone peer gives EPIPE instead of SIGPIPE. Reads wait with poll against an
 * optional steady-clock deadline and sort failures into Closed, TimedOut, Error and Malformed for
 * Job::next_frame to word.
 */
#include "media_ipc/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zephyn::media_ipc {
namespace {

// Sets the size of the control buffers; sending more descriptors than this fails with EINVAL.
constexpr std::size_t kMaxPassed = 4;

Result<void, int> send_all(int socket, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(socket, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err(errno);
    }
    // A short send is continued from where it stopped.
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Reads exactly `n` bytes; a read of nothing at the start is the peer's end.
Result<void, ReadError> receive_all(int socket, std::uint8_t* p, std::size_t n,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (n > 0) {
    int timeout = -1;
    if (deadline) {
      // Rounding up means 0.4 ms left waits 1 ms rather than 0. A deadline already past clamps to
      // 0, so poll only checks, and the upper bound keeps the value within an int.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
    }
    pollfd pfd{socket, POLLIN, 0};
    int ready = ::poll(&pfd, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Err(ReadError{ReadFailure::Error, errno});
    }
    // poll returning 0 means the deadline passed before any byte was ready.
    if (ready == 0) return Err(ReadError{ReadFailure::TimedOut});
    ssize_t r = ::recv(socket, p, n, 0);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A reset connection is treated as the peer ending, like a read of zero bytes.
      if (errno == ECONNRESET) return Err(ReadError{ReadFailure::Closed});
      return Err(ReadError{ReadFailure::Error, errno});
    }
    if (r == 0) return Err(ReadError{ReadFailure::Closed});
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return {};
}

}  // namespace

Result<void, int> send_with_descriptors(int socket, std::span<const std::uint8_t> bytes,
                                        std::span<const int> fds) {
  if (fds.size() > kMaxPassed) return Err(EINVAL);
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control;
    // The buffer is sized for the maximum, but the length declared covers only the descriptors
    // actually sent.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  for (;;) {
    ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (n >= 0)
      return n == static_cast<ssize_t>(bytes.size()) ? Result<void, int>{} : Err(EMSGSIZE);
    if (errno != EINTR) return Err(errno);
  }
}

Result<ReceivedMessage, int> receive_with_descriptors(int socket, std::size_t max_bytes,
                                                      std::size_t max_fds) {
  ReceivedMessage out;
  out.bytes.resize(max_bytes + 1);  // one more, to see a message that is too long
  iovec iov{out.bytes.data(), out.bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec, so later helpers spawned by this
    // process do not inherit them.
    n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Err(errno);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      out.fds.emplace_back(fd);  // owned even when too many, so that all are closed
    }
  }
  // Truncation covers three cases: the kernel cut the data or the control part, the message used
  // the extra byte beyond max_bytes, or it carried more descriptors than max_fds.
  out.truncated = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
                  static_cast<std::size_t>(n) > max_bytes || out.fds.size() > max_fds;
  out.bytes.resize(std::min(static_cast<std::size_t>(n), max_bytes));
  return out;
}

Result<void, int> write_frame(int socket, FrameKind kind, std::span<const std::uint8_t> payload) {
  // The header and payload go in two sends on a stream socket; a failed header send skips the
  // payload.
  auto header = encode_frame_header(kind, static_cast<std::uint32_t>(payload.size()));
  if (auto r = send_all(socket, header.data(), header.size()); !r) return r;
  return send_all(socket, payload.data(), payload.size());
}

Result<Frame, ReadError> read_frame(int socket,
                                    std::optional<std::chrono::steady_clock::time_point> deadline,
                                    std::vector<std::uint8_t>* data_into, std::size_t room) {
  std::uint8_t header[kFrameHeaderBytes];
  if (auto r = receive_all(socket, header, sizeof header, deadline); !r) return Err(r.error());
  Frame f;
  // Any value becomes a kind; next_frame treats kinds it does not know as malformed.
  f.kind = static_cast<FrameKind>(get_u32(header));
  const std::uint32_t length = get_u32(header + 4);
  // The length is checked before anything is allocated, so a bad header cannot trigger a huge
  // resize.
  if (length > kMaxFramePayload) return Err(ReadError{ReadFailure::Malformed});
  if (data_into && f.kind == FrameKind::Data) {
    if (length > room) return Err(ReadError{ReadFailure::Malformed});
    const std::size_t at = data_into->size();
    data_into->resize(at + length);
    if (auto r = receive_all(socket, data_into->data() + at, length, deadline); !r) {
      // On failure the vector is cut back, so it holds only complete frames.
      data_into->resize(at);
      return Err(r.error());
    }
    return f;
  }
  f.payload.resize(length);
  if (auto r =
          receive_all(socket, reinterpret_cast<std::uint8_t*>(f.payload.data()), length, deadline);
      !r) {
    return Err(r.error());
  }
  return f;
}

}  // namespace zephyn::media_ipc
