// put_file: one PUT whose body is streamed from an open file, on a libcurl handle of its own
// that runs on a transfer thread. The body has a declared length (no chunked coding) and
// exactly that many bytes are sent: a file that shrinks or grows meanwhile fails the
// upload before its last byte goes out. No header is added beyond Host and Content-Length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/async.h"
#include "base/result.h"
#include "im_request_client/http_client.h"

namespace zephyn::im_request_client {

inline constexpr std::size_t kUploadReadSize = 4 * 1024 * 1024;
// At most this much of an error reply's body is read; the transfer ends there.
inline constexpr std::size_t kMaxErrorBody = 64 * 1024;

struct PutFileRequest {
  std::string url;
  HeaderList headers;  // appended as given, after the checks of put_file
  int fd = -1;         // open for reading at the first byte to send; not closed here
  std::uint64_t size = 0;
  std::size_t read_size = kUploadReadSize;  // at most this many bytes per read of the file
};

// Called on the transfer thread after each non-empty read of the file, with the bytes read
// so far, before those bytes go to the connection.
using ReadProgress = std::function<void(std::uint64_t read_so_far)>;

// Why an upload failed, described without the URL or any header value.
struct UploadFailure {
  enum class Kind {
    Builder,  // a header or the URL was refused before any connection
    Send,     // connecting, TLS, sending, or no reply
    File,     // reading the file failed, or it changed size
  };
  Kind kind = Kind::Send;
  std::string detail;

  // "builder error: …" or "error sending request: …".
  std::string describe() const;
};

// The reply head; the body is kept only for a status outside 200-299, and only its first
// kMaxErrorBody bytes: `body_cut` tells that there was more.
struct PutFileResponse {
  long status = 0;
  HeaderList headers;
  std::string body;
  bool body_cut = false;
};

// Header names must be tokens and values free of control bytes but tab; Content-Length,
// Host and Transfer-Encoding belong to the upload itself. The refusal names the header.
Result<void, UploadFailure> check_upload_headers(const HeaderList& headers);

// Sends the PUT with the connect and stall bounds and trust anchors of `options`.
Awaitable<Result<PutFileResponse, UploadFailure>> put_file(PutFileRequest request,
                                                           HttpClientOptions options,
                                                           ReadProgress progress);

}  // namespace zephyn::im_request_client
