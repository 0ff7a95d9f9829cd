/*
 * Sends a file descriptor's bytes to a URL as an HTTP PUT on a dedicated thread, and hands the
 * outcome back to the awaiting coroutine over a channel. put_file checks the headers, builds a
 * shared PutTransfer and starts run_put; libcurl's callbacks all receive that PutTransfer. on_read
 * refills a buffer from the fd and insists the file is exactly `size` bytes. on_header keeps the
 * last reply head, on_body keeps only the start of an error body, and on_progress aborts on
 * abandonment or stall. When perform returns, a recorded file error takes precedence over
 * libcurl's code.
 */
#include "im_request_client/file_upload.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "im_request_client/curl_transfer.h"
#include "im_request_client/transfer_thread.h"

namespace zephyn::im_request_client {
namespace {

using detail::HeadLine;

// libcurl's own upload buffer; larger than its default so that TLS records stay full.
constexpr long kCurlUploadBuffer = 512 * 1024;

std::string errno_text(int err) { return std::strerror(err); }

// One read, retried when a signal interrupts it.
ssize_t read_some(int fd, char* into, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, into, n);
    // Any error other than EINTR is returned with errno left as the read set it, for the caller to
    // turn into text.
    if (r >= 0 || errno != EINTR) return r;
  }
}

struct PutTransfer {
  PutTransfer(PutFileRequest request, HttpClientOptions options, ReadProgress progress)
      : request(std::move(request)),
        options(std::move(options)),
        progress(std::move(progress)),
        stall(this->options.stall_timeout) {}

  PutFileRequest request;
  HttpClientOptions options;
  ReadProgress progress;
  detail::StallWatch stall;
  // The flag is shared apart from the transfer, so the coroutine's guard can raise it holding only
  // the flag.
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);

  // buffer only grows, to the largest read requested. filled is the byte count of the last read,
  // and offset is how much of it libcurl has taken.
  std::vector<char> buffer;
  std::size_t filled = 0;
  std::size_t offset = 0;
  // These are bytes read from the fd so far, not bytes sent; the progress callback reports this
  // count.
  std::uint64_t read_total = 0;
  std::optional<std::string> file_error;

  PutFileResponse response;

  // After the last declared byte, the file must be at its end.
  bool check_no_more_bytes() {
    char probe = 0;
    // A one-byte read that returns 0 means end of file. This runs once read_total reaches `size`,
    // and for an empty file before the transfer starts.
    const ssize_t r = read_some(request.fd, &probe, 1);
    if (r < 0) {
      file_error = errno_text(errno);
      return false;
    }
    if (r > 0) {
      file_error = "the file grew past its size while it was being sent";
      return false;
    }
    return true;
  }

  // Refills the buffer with one read of the file.
  bool fill() {
    // Each read asks for at most read_size bytes. For example, a 10 MiB file with a 4 MiB
    // read_size is read in up to 4, 4 and 2 MiB, and a short read just leaves a smaller fill.
    const std::uint64_t left = request.size - read_total;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, request.read_size));
    if (buffer.size() < want) buffer.resize(want);
    const ssize_t r = read_some(request.fd, buffer.data(), want);
    if (r < 0) {
      file_error = errno_text(errno);
      return false;
    }
    if (r == 0) {
      file_error = "the file ended before its size while it was being sent";
      return false;
    }
    read_total += static_cast<std::uint64_t>(r);
    // At the declared size, the file must already be at its end, so a file that is still growing
    // is refused.
    if (read_total == request.size && !check_no_more_bytes()) return false;
    filled = static_cast<std::size_t>(r);
    offset = 0;
    if (progress) progress(read_total);
    return true;
  }
};

size_t on_read(char* out, size_t size, size_t count, void* user) {
  auto* t = static_cast<PutTransfer*>(user);
  if (t->offset == t->filled) {
    // Returning 0 ends the body. It is reached only after every declared byte has been handed
    // over, and for an empty file straight away, which is why run_put probes that case itself.
    if (t->read_total == t->request.size) return 0;
    // The abort makes curl_easy_perform fail; run_put then reports the recorded file_error.
    if (!t->fill()) return CURL_READFUNC_ABORT;
  }
  // Only as much as libcurl has room for is copied; the rest of the buffer waits for the next
  // call.
  const std::size_t n = std::min(size * count, t->filled - t->offset);
  std::memcpy(out, t->buffer.data() + t->offset, n);
  t->offset += n;
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<PutTransfer*>(user);
  const size_t n = size * count;
  HeadLine line = detail::parse_head_line(std::string_view(data, n));
  if (line.kind == HeadLine::Kind::Status) {
    // Each new status line starts a fresh head, so only the last reply's headers are kept, for
    // example after an interim 100.
    t->response.headers.clear();
    t->response.status = line.status;
  } else if (line.kind == HeadLine::Kind::Field) {
    t->response.headers.emplace_back(std::move(line.name), std::move(line.value));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<PutTransfer*>(user);
  const size_t n = size * count;
  // A successful reply's body is not read; an error's becomes the error text, its start only:
  // past the limit the transfer ends (a short count stops libcurl) instead of reading on.
  if (t->response.status < 200 || t->response.status > 299) {
    // The room left under kMaxErrorBody is filled. For example, with a limit of 4096, a body
    // already at 4000 and a 200-byte chunk, 96 bytes are kept and 0 is returned. libcurl then
    // fails with CURLE_WRITE_ERROR, which run_put accepts because body_cut is set.
    const std::size_t room = kMaxErrorBody - t->response.body.size();
    t->response.body.append(data, std::min(n, room));
    if (n > room) {
      t->response.body_cut = true;
      return 0;
    }
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<PutTransfer*>(user);
  // A non-zero return makes libcurl abort the transfer. The acquire load pairs with the release
  // store in put_file's guard.
  if (t->abandoned->load(std::memory_order_acquire)) return 1;
  // Bytes in both directions count as activity for the stall watch.
  return t->stall.expired(dlnow + ulnow) ? 1 : 0;
}

Result<PutFileResponse, UploadFailure> run_put(PutTransfer& t) {
  using Kind = UploadFailure::Kind;
  // on_read never calls fill for a zero size, so the check that the file really is empty is made
  // here.
  if (t.request.size == 0 && !t.check_no_more_bytes())
    return Err(UploadFailure{Kind::File, *t.file_error});

  CURL* easy = curl_easy_init();
  if (!easy) return Err(UploadFailure{Kind::Send, "libcurl could not be initialised"});
  // The handle is cleaned up on every return path.
  std::unique_ptr<CURL, void (*)(CURL*)> owned(easy, &curl_easy_cleanup);

  // Caller's headers as given; libcurl's Accept and Expect only when the caller sets them.
  detail::CurlHeaders headers;
  // This uses the same append idiom as build_headers. Headers are built here without defaults and
  // without a forced Content-Type, and an empty "Accept:" or "Expect:" removes libcurl's own
  // header.
  auto append = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(headers.get(), line.c_str())) {
      headers.release();
      headers.reset(next);
    }
  };
  bool has_accept = false, has_expect = false;
  for (const auto& [name, value] : t.request.headers) {
    if (detail::header_name_equals(name, "Accept")) has_accept = true;
    if (detail::header_name_equals(name, "Expect")) has_expect = true;
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_accept) append("Accept:");
  if (!has_expect) append("Expect:");

  detail::set_connection_options(easy, t.request.url, t.options);
  // Upload mode makes libcurl send a PUT whose body comes from on_read. INFILESIZE_LARGE supplies
  // the length that libcurl announces.
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.request.size));
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kCurlUploadBuffer);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_read);
  curl_easy_setopt(easy, CURLOPT_READDATA, &t);
  // `headers` is a local, so it outlives curl_easy_perform below.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  detail::set_callbacks(easy, &t, {&on_header, &on_body, &on_progress});

  const CURLcode rc = curl_easy_perform(easy);
  // This is checked first, because an abort from on_read also leaves a failing libcurl code that
  // would otherwise read as a send error.
  if (t.file_error) return Err(UploadFailure{Kind::File, *t.file_error});
  // A write error with body_cut set is on_body's deliberate stop after the error text filled up,
  // and is treated as a normal reply.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.response.body_cut)) {
    // A stall also aborts through the progress callback, so its flag is checked before the libcurl
    // code is read.
    if (t.stall.stalled())
      return Err(UploadFailure{Kind::Send, std::string(detail::kStalledCause)});
    if (rc == CURLE_URL_MALFORMAT)
      return Err(UploadFailure{Kind::Builder, "the URL could not be parsed"});
    std::string cause = curl_easy_strerror(rc);
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    // When libcurl recorded an OS error, its strerror text replaces libcurl's own message.
    if (os_errno != 0) cause = errno_text(static_cast<int>(os_errno));
    return Err(UploadFailure{Kind::Send, std::move(cause)});
  }
  long status = 0;
  // The status is read from libcurl again and overwrites the value the header callback set.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = status;
  return std::move(t.response);
}

using Outcome = Result<PutFileResponse, UploadFailure>;

}  // namespace

std::string UploadFailure::describe() const {
  // Only Builder failures get their own prefix; Send and File share the sending wording.
  switch (kind) {
    case Kind::Builder:
      return fmt::format("builder error: {}", detail);
    case Kind::Send:
    case Kind::File:
      break;
  }
  return fmt::format("error sending request: {}", detail);
}

Result<void, UploadFailure> check_upload_headers(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_valid_header_name(name))
      return Err(UploadFailure{UploadFailure::Kind::Builder,
                               fmt::format("invalid header name \"{}\"", name)});
    if (!is_valid_header_value(value))
      return Err(UploadFailure{UploadFailure::Kind::Builder,
                               fmt::format("invalid value for header {}", name)});
    // These three headers are derived from the URL and the upload size, so a caller's value is
    // refused rather than sent twice.
    for (std::string_view own : {"Content-Length", "Host", "Transfer-Encoding"}) {
      if (detail::header_name_equals(name, own))
        return Err(UploadFailure{UploadFailure::Kind::Builder,
                                 fmt::format("header {} is set by the upload itself", name)});
    }
  }
  return {};
}

Awaitable<Result<PutFileResponse, UploadFailure>> put_file(PutFileRequest request,
                                                           HttpClientOptions options,
                                                           ReadProgress progress) {
  // Bad headers fail before libcurl is initialised or a thread is started.
  if (auto ok = check_upload_headers(request.headers); !ok) co_return Err(std::move(ok.error()));
  detail::curl_init_once();

  auto [tx, rx] = make_channel<Outcome>();
  auto transfer =
      std::make_shared<PutTransfer>(std::move(request), std::move(options), std::move(progress));
  // Should this coroutine be dropped while it waits, the transfer ends at its next progress call.
  struct Abandon {
    // The destructor runs whenever the coroutine frame is destroyed, whether it finished or was
    // dropped mid-wait. The release store pairs with on_progress's acquire load.
    std::shared_ptr<std::atomic<bool>> flag;
    ~Abandon() { flag->store(true, std::memory_order_release); }
  } abandon{transfer->abandoned};

  // The lambda holds its own shared_ptr, so the PutTransfer stays alive on the thread even after
  // the coroutine is gone.
  auto work = [transfer, out = std::move(tx)]() mutable {
    Outcome outcome = run_put(*transfer);
    out.send(std::move(outcome));
  };
  if (auto started = detail::start_transfer_thread(std::move(work)); !started)
    co_return Err(UploadFailure{UploadFailure::Kind::Send, started.error()});

  std::optional<Outcome> outcome = co_await rx.recv();
  // An empty receive means no outcome came back from the thread.
  if (!outcome)
    co_return Err(UploadFailure{UploadFailure::Kind::Send, "the transfer ended without a reply"});
  co_return std::move(*outcome);
}

}  // namespace zephyn::im_request_client
