/*
 * Validates and opens a file beneath the app's cache or data directory, then sends it in one of
 * two ways: as one HTTPS PUT streamed from the descriptor, or as a series of mkblk block posts
 * followed by one mkfile post that names the stored object. Both ways first take a slot from
 * UploadSlots, then open and check the file through validate_upload_path and regular_file_size,
 * and after that read only the opened descriptor. Progress goes out as UploadProgress records on
 * the page's channel. Every failure becomes an AppError whose text is the command's reply. The
 * command wrappers at the end turn IPC arguments into PutUploadArgs or ResumableArgs and register
 * both commands.
 */
#include "command/upload_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/text.h"
#include "im_request_client/file_upload.h"
#include "im_request_client/reason_phrase.h"
#include "im_request_client/request_errors.h"
#include "shell/ipc.h"

namespace zephyn::command {
namespace {

namespace fs = std::filesystem;
using Kind = AppError::Kind;
using im_request_client::HeaderList;
using im_request_client::HttpClientOptions;

// Copied into a string at once, since strerror may return a buffer that a later call reuses.
std::string errno_text(int err) { return std::strerror(err); }

// Both uploads use this same text to refuse a destination without the https scheme.
constexpr std::string_view kHttpsOnly = "Upload destination must use https";

// A drive letter, a colon and a separator, or two leading separators (UNC, verbatim and
// device forms): absolute wherever the page was written.
bool is_windows_absolute(std::string_view p) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // "C:\dir" passes here. "C:dir" does not, because the third character must be a separator.
  if (p.size() >= 3 && letter(p[0]) && p[1] == ':' && sep(p[2])) return true;
  // "\\server\share" and "//x" both match. A single leading "/" does not match and is left to the
  // escape check.
  return p.size() >= 2 && sep(p[0]) && sep(p[1]);
}

// Each base accepts exactly three spellings. Anything else, such as "APPCACHE", yields nullopt and
// the caller's Unsupported baseDir error.
std::optional<shell::BaseDirectory> upload_base(std::string_view name) {
  if (name == "AppCache" || name == "appCache" || name == "app_cache")
    return shell::BaseDirectory::AppCache;
  if (name == "AppData" || name == "appData" || name == "app_data")
    return shell::BaseDirectory::AppData;
  return std::nullopt;
}

// What an open descriptor names now, links resolved by the kernel.
AppResult<fs::path> real_path_of(int fd) {
  std::error_code ec;
  // The /proc/self/fd entry is Linux procfs. Its link target is the location of the opened object
  // itself, not the name that was passed to open.
  fs::path real = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd), ec);
  if (ec) return fail(Kind::Io, ec.message());
  return real;
}

// Component by component, so that /base-other never counts as inside /base.
bool is_beneath(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  // Walks base and path in step. With base /a/b, the path /a/bc/x fails at "bc" != "b". The path
  // /a/b/x matches all three base components and is accepted, and so is a path equal to the base.
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return false;
  }
  // Every non-empty base component matched, so the path is the base or lies below it.
  return true;
}

// The checks of an opened upload file: a regular file, and its size.
AppResult<std::uint64_t> regular_file_size(const UploadFile& f) {
  // An open_error recorded by validate_upload_path is reported before any fstat, because the
  // descriptor was not kept in that case.
  if (f.open_error) return fail(Kind::Io, fmt::format("Failed to open file: {}", *f.open_error));
  struct stat st {};
  if (::fstat(f.file.get(), &st) != 0)
    return fail(Kind::Io, fmt::format("Failed to read file metadata: {}", errno_text(errno)));
  // Only a regular file has a length to declare; the non-blocking open kept a FIFO from
  // hanging, and a device or socket is never sent.
  if (S_ISDIR(st.st_mode))
    return fail(Kind::InvalidArgument, fmt::format("Failed to open file: {}", errno_text(EISDIR)));
  if (!S_ISREG(st.st_mode))
    return fail(Kind::InvalidArgument, "Failed to open file: not a regular file");
  // st_size of a regular file is non-negative, so the cast keeps its value. This is the size both
  // uploads declare and then read exactly.
  return static_cast<std::uint64_t>(st.st_size);
}

bool is_https(std::string_view url) { return url.starts_with("https://"); }

std::string header_value(const HeaderList& headers, std::string_view name) {
  // Header names are compared case-insensitively and the value of the first match is returned.
  // When no header matches, the result is an empty string.
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return {};
}

// An error reply's body as text, by the charset its Content-Type names.
std::string body_text(const HeaderList& headers, const std::string& body) {
  // The charset is taken from the first Content-Type header, matched without regard to case.
  return text::decode_charset(body,
                              text::charset_of_content_type(header_value(headers, "Content-Type")));
}

// Drops the last character of UTF-8 bytes when it is incomplete (an error body cut at its
// limit); bytes of another charset are left as they are.
void drop_cut_character(const HeaderList& headers, std::string& body) {
  std::string charset = text::charset_of_content_type(header_value(headers, "Content-Type"));
  for (auto& c : charset) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // An absent charset is treated as UTF-8. Any other named charset returns with the body
  // untouched.
  if (!charset.empty() && charset != "utf-8" && charset != "utf8") return;
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  std::size_t lead = body.size();
  // Steps back over at most three trailing continuation bytes (10xxxxxx) to find where the last
  // character begins.
  for (int i = 0; i < 3 && lead > 0 && continuation(body[lead - 1]); ++i) --lead;
  // Only continuation bytes were found back to the start, so there is no lead byte to judge and
  // the body stays as it is.
  if (lead == 0) return;
  --lead;
  const auto b = static_cast<unsigned char>(body[lead]);
  // The lead byte gives the character length: 0xF0 and above means 4, 0xE0 and above 3, 0xC0 and
  // above 2, anything else 1.
  const std::size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A body ending E4 B8 has its lead at E4 with want 3, but only 2 bytes remain, so both are
  // dropped. A body ending E4 B8 AD keeps all three.
  if (want > body.size() - lead) body.resize(lead);
}

void post(const PostProgress& progress, std::uint64_t done, std::uint64_t total) {
  // Progress is optional: an empty callback means no report is sent.
  if (progress) progress(UploadProgress{done, total});
}

// Reads exactly `n` bytes, or says why not ("early eof" when the file ends first).
AppResult<> read_exact(int fd, char* into, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, into + got, n - got);
    if (r < 0) {
      // A signal that interrupts the read makes it retry without counting anything.
      if (errno == EINTR) continue;
      return fail(Kind::Io, errno_text(errno));
    }
    // Zero bytes before n were read means the file shrank below the size declared earlier.
    if (r == 0) return fail(Kind::Io, "early eof");
    got += static_cast<std::size_t>(r);
  }
  return {};
}

// After the last block, the file must be at its end.
AppResult<> read_to_end(int fd) {
  char probe = 0;
  for (;;) {
    const ssize_t r = ::read(fd, &probe, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(Kind::Io, errno_text(errno));
    // Any byte past the declared size means the blocks already sent do not cover the whole file.
    if (r > 0) return fail(Kind::Io, "the file grew past its size during the upload");
    return {};
  }
}

std::string request_failure(const im_request_client::HttpError& e) {
  // Never describe(): it carries the URL, and the URL may carry a token.
  using Kind = im_request_client::HttpError::Kind;
  // The text is built from the kind and cause only. Body and Decode both fall through to the
  // decoding message.
  switch (e.kind) {
    case Kind::Builder:
      return fmt::format("builder error: {}", e.cause);
    case Kind::Request:
      return fmt::format("error sending request: {}", e.cause);
    case Kind::Body:
    case Kind::Decode:
      break;
  }
  return fmt::format("error decoding response body: {}", e.cause);
}

// A storage call that got no readable answer: a body cut short reads as an unreadable reply.
AppError storage_failure(const im_request_client::HttpError& e, std::string_view step,
                         std::string_view failed) {
  // A Body error means a reply came but its body could not be read, so it is worded as a parse
  // failure of that step, e.g. "Failed to parse mkblk response: error decoding response body: …".
  // Every other kind uses the caller's failure phrase.
  if (e.kind == im_request_client::HttpError::Kind::Body)
    return AppError::of(im_request_client::kind_of(e),
                        fmt::format("Failed to parse {} response: {}", step, request_failure(e)));
  return AppError::of(im_request_client::kind_of(e),
                      fmt::format("{}: {}", failed, request_failure(e)));
}

AppError storage_refusal(std::string_view step, const im_request_client::HttpResponse& reply) {
  // Used for a reply with a non-2xx status: the status text and the decoded reply body go into a
  // Rejected error.
  return AppError::of(Kind::Rejected, fmt::format("{} failed with status {}: {}", step,
                                                  im_request_client::status_text(reply.status),
                                                  body_text(reply.headers, reply.body)));
}

// The mkblk reply. ctx identifies the stored block and is later joined into the mkfile body.
struct QiniuMkblkResponse {
  std::string ctx;
};
const json::RecordInfo& describe(json::Tag<QiniuMkblkResponse>) {
  static const json::RecordInfo info =
      json::record("QiniuMkblkResponse", {json::field<&QiniuMkblkResponse::ctx>("ctx")});
  return info;
}

// The mkfile reply. When key is absent, the caller returns the key it built itself.
struct QiniuMkfileResponse {
  std::optional<std::string> key;
};
const json::RecordInfo& describe(json::Tag<QiniuMkfileResponse>) {
  static const json::RecordInfo info =
      json::record("QiniuMkfileResponse", {json::field<&QiniuMkfileResponse::key>("key")});
  return info;
}

// One POST to the storage host through the call's own client.
Awaitable<Result<im_request_client::HttpResponse, im_request_client::HttpError>> post_to_storage(
    std::shared_ptr<im_request_client::HttpClient> client, im_request_client::HttpRequest request) {
  // The lambda owns the client's shared_ptr and the request, so both stay alive while execute runs
  // on a blocking worker.
  auto work = [client = std::move(client), request = std::move(request)] {
    return client->execute(request);
  };
  co_return co_await blocking(std::move(work));
}

}  // namespace

const json::RecordInfo& describe(json::Tag<UploadProgress>) {
  static const json::RecordInfo info =
      json::record("UploadProgress", {json::field<&UploadProgress::progress_total>("progressTotal"),
                                      json::field<&UploadProgress::total>("total")});
  return info;
}

AppResult<UploadFile> validate_upload_path(const shell::Paths& paths, std::string_view relative,
                                           const std::optional<std::string>& base_dir,
                                           const std::function<void()>& after_open) {
  // Absolute Windows forms are refused first, even before a missing baseDir is reported.
  if (is_windows_absolute(relative))
    return fail(Kind::InvalidArgument, "Absolute paths are not allowed for upload");
  if (!base_dir)
    return fail(Kind::InvalidArgument, "baseDir (AppCache/AppData) is required for upload");
  auto dir = upload_base(*base_dir);
  if (!dir)
    return fail(Kind::InvalidArgument,
                fmt::format("Unsupported baseDir: {}, expected AppCache/AppData", *base_dir));

  auto base = paths.resolve(*dir);
  // A base that cannot be resolved is reported as Unavailable rather than as a bad argument.
  if (!base)
    return fail(Kind::Unavailable, fmt::format("Failed to resolve file path: {}", base.error()));
  // A NUL would cut the name short once it is passed to open as a C string, so it is refused
  // outright.
  if (relative.find('\0') != std::string_view::npos)
    return fail(Kind::InvalidArgument,
                "Failed to canonicalize upload path: file name contained an unexpected NUL byte");
  // Joined as the path API joins: a path with a leading "/" stands for itself and is then
  // refused by the escape check below, like any other path that leads outside.
  const fs::path joined = *base / fs::path(std::string(relative));

  // Opened once; everything after this looks at what was opened, never at the name again,
  // so a directory swapped for a link meanwhile cannot redirect the upload.
  UploadFile out;
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal. O_CLOEXEC keeps the
  // descriptor out of spawned children.
  int fd = ::open(joined.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    // Only EACCES is retried. Any other errno, such as a missing file, fails at once with its own
    // kind.
    if (err != EACCES)
      return fail(kind_of_errno(err),
                  fmt::format("Failed to canonicalize upload path: {}", errno_text(err)));
    // Present but unreadable: where it is still decides the error.
    fd = ::open(joined.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
      const int again = errno;
      return fail(kind_of_errno(again),
                  fmt::format("Failed to canonicalize upload path: {}", errno_text(again)));
    }
    // The read error is kept and reported later by regular_file_size, once the location has passed
    // the check.
    out.open_error = errno_text(err);
  }
  FileHandle opened(fd);
  // The hook runs in the window between the open and the real-path check.
  if (after_open) after_open();
  auto real = real_path_of(opened.get());
  if (!real) return Err(real.error().with_prefix("Failed to canonicalize upload path"));

  auto base_again = paths.resolve(*dir);
  if (!base_again)
    return fail(Kind::Unavailable,
                fmt::format("Failed to resolve base dir: {}", base_again.error()));
  std::error_code ec;
  // The base is canonicalized so that a base reached through symbolic links compares equal to the
  // kernel-resolved real path of the file.
  const fs::path canonical_base = fs::canonical(*base_again, ec);
  if (ec) return fail(Kind::Io, fmt::format("Failed to canonicalize base dir: {}", ec.message()));
  if (!is_beneath(*real, canonical_base))
    return fail(Kind::InvalidArgument, "Upload path escapes the allowed base directory");

  out.canonical = std::move(*real);
  // With an open_error set, the O_PATH descriptor is not handed out. It closes when opened leaves
  // scope, and out.file stays invalid.
  if (!out.open_error) out.file = std::move(opened);
  return out;
}

void UploadSlots::set_after_open(std::function<void()> hook) {
  // Guarded because a test may set the hook while uploads read it. after_open returns a copy, so
  // the hook itself runs outside the lock.
  std::lock_guard lock(hook_mu_);
  after_open_ = std::move(hook);
}

std::function<void()> UploadSlots::after_open() const {
  std::lock_guard lock(hook_mu_);
  return after_open_;
}

// Capacity and waiting order belong to the semaphore. The permit releases the slot when it is
// destroyed.
Awaitable<SemaphorePermit> UploadSlots::take() { return slots_.acquire(); }

Awaitable<AppResult<>> upload_file_put_from(const shell::Paths& paths, PutUploadArgs args,
                                            HttpClientOptions options, PostProgress progress,
                                            UploadSlots& slots) {
  // Taken before the file is opened: a waiting upload holds no descriptor.
  SemaphorePermit slot = co_await slots.take();
  auto validated = validate_upload_path(paths, args.path, args.base_dir, slots.after_open());
  if (!validated) co_return Err(std::move(validated.error()));
  UploadFile file = std::move(*validated);
  // The size is read once here and becomes the declared length that put_file reads from the
  // descriptor.
  auto size = regular_file_size(file);
  if (!size) co_return Err(std::move(size.error()));
  // The scheme is checked after the file, so a bad path is reported before a bad URL.
  if (!is_https(args.url)) co_return fail(Kind::InvalidArgument, std::string(kHttpsOnly));

  const std::uint64_t total = *size;
  im_request_client::PutFileRequest request;
  request.url = std::move(args.url);
  request.headers = std::move(args.headers);
  // The request only borrows the descriptor. file stays in this frame until put_file completes,
  // which keeps it open.
  request.fd = file.file.get();
  request.size = total;
  // Each byte count reported by put_file becomes a progress message against the fixed total.
  im_request_client::ReadProgress on_read =
      [progress = std::move(progress), total](std::uint64_t done) { post(progress, done, total); };
  auto sent = co_await im_request_client::put_file(std::move(request), std::move(options),
                                                   std::move(on_read));
  if (!sent)
    co_return fail(im_request_client::kind_of(sent.error()),
                   fmt::format("Upload request failed: {}", sent.error().describe()));
  const long status = sent->status;
  // Any 2xx status counts as success, and the reply body is ignored.
  if (status >= 200 && status <= 299) co_return AppResult<>();
  // body_cut marks an error body that was read only up to kMaxErrorBody bytes.
  if (sent->body_cut) {
    // What was read ends at the limit, perhaps inside a character: that part is left out.
    drop_cut_character(sent->headers, sent->body);
    co_return fail(
        Kind::Rejected,
        fmt::format("Upload failed with status {}: {} [error body cut at {} bytes]",
                    im_request_client::status_text(status), body_text(sent->headers, sent->body),
                    im_request_client::kMaxErrorBody));
  }
  co_return fail(Kind::Rejected, fmt::format("Upload failed with status {}: {}",
                                             im_request_client::status_text(status),
                                             body_text(sent->headers, sent->body)));
}

std::string hex_digest(const std::array<std::uint8_t, 16>& digest) { return text::hex(digest); }

std::string build_upload_object_key(std::string_view scene, std::string_view file_name,
                                    const std::optional<std::string>& account,
                                    const std::optional<std::string>& storage_prefix,
                                    std::int64_t timestamp,
                                    const std::optional<std::string>& digest, std::uint64_t size,
                                    std::uint64_t block_size, bool deduplicate) {
  // A file above one block uses the prefix when given and non-empty, otherwise the scene. Size 10
  // MiB, prefix "p", timestamp 42 and "a.png" give "p/42_a.png". A file exactly one block long is
  // not above it.
  if (size > block_size) {
    const std::string_view first =
        storage_prefix && !storage_prefix->empty() ? std::string_view(*storage_prefix) : scene;
    return fmt::format("{}/{}_{}", first, timestamp, file_name);
  }
  // Deduplication needs both an account and a digest. Without either, the timestamped key below is
  // used.
  if (deduplicate && account && digest) {
    const std::size_t dot = file_name.rfind('.');
    // The extension is the text after the last dot, or the whole name when there is no dot.
    // "a.tar.gz" gives "gz" and "notes" gives "notes", so scene "chat" and account "u1" yield
    // "chat/u1/<digest>.gz".
    const std::string_view extension =
        dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
    return fmt::format("{}/{}/{}.{}", scene, *account, *digest, extension);
  }
  return fmt::format("{}/{}_{}", scene, timestamp, file_name);
}

Awaitable<AppResult<std::string>> upload_resumable_blocks(const shell::Paths& paths,
                                                          ResumableArgs args,
                                                          HttpClientOptions options,
                                                          const Clock& clock, PostProgress progress,
                                                          UploadSlots& slots) {
  using R = AppResult<std::string>;
  SemaphorePermit slot = co_await slots.take();
  auto validated = validate_upload_path(paths, args.path, args.base_dir, slots.after_open());
  if (!validated) co_return Err(std::move(validated.error()));
  UploadFile file = std::move(*validated);

  // The name comes from the real path of what was opened, not from the argument. It must be
  // non-empty UTF-8 because it goes into the key.
  const std::string file_name = file.canonical.filename().string();
  if (file_name.empty() || !text::is_utf8(file_name))
    co_return fail(Kind::InvalidArgument, "Failed to determine file name");
  const std::string scene = args.scene.value_or("chat");
  // Trailing slashes are trimmed so the URLs get a single "/" before mkblk and mkfile. The scene
  // defaults to "chat".
  std::string base = args.domain;
  while (!base.empty() && base.back() == '/') base.pop_back();

  auto checked_size = regular_file_size(file);
  if (!checked_size) co_return Err(std::move(checked_size.error()));
  const std::uint64_t size = *checked_size;
  // Read once before any block is sent, and clamped so a negative clock reading gives 0.
  const std::int64_t timestamp = std::max<std::int64_t>(0, clock.now_millis());
  // The token and the file never travel in clear.
  if (!is_https(base)) co_return fail(Kind::InvalidArgument, std::string(kHttpsOnly));
  // The token goes into the Authorization header, so a value not allowed in a header is refused
  // before any request is made.
  if (!im_request_client::is_valid_header_value(args.token))
    co_return fail(Kind::InvalidArgument,
                   "Upload request failed: builder error: invalid value for header "
                   "Authorization");

  // A digest is computed only when the key can use it: deduplication on, an account present, and
  // the file no larger than one block.
  const bool want_digest = args.deduplicate && size <= kUploadBlockSize && args.account;
  std::optional<std::string> digest;
  const std::string authorization = fmt::format("UpToken {}", args.token);
  // A block of several MiB on a slow line may take long: the stall rule alone bounds it.
  options.total_timeout.reset();
  options.min_average_rate = 0;
  // One client serves every block post and the final post of this upload.
  auto client = im_request_client::HttpClient::create({}, std::move(options));

  std::uint64_t uploaded = 0;
  std::vector<std::string> contexts;
  std::string block;
  const int fd = file.file.get();
  // A 9 MiB file sends blocks of 4, 4 and 1 MiB, with progress 4194304, 8388608 and 9437184 of
  // 9437184. An empty file sends no block.
  while (uploaded < size) {
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - uploaded, kUploadBlockSize));
    // The block is zero-filled to its length, and read_exact then overwrites every byte or fails.
    block.assign(length, '\0');
    // The block is captured by reference. The frame waits on blocking, so the block outlives the
    // read.
    auto read_work = [fd, &block] { return read_exact(fd, block.data(), block.size()); };
    auto read = co_await blocking(std::move(read_work));
    if (!read) co_return Err(read.error().with_prefix("Failed to read file"));
    // A small file is one block: its digest is that block's.
    if (want_digest) digest = hex_digest(text::md5(block));

    im_request_client::HttpRequest request;
    request.method = im_request_client::HttpMethod::Post;
    // The block length goes in the URL path, e.g. …/mkblk/4194304.
    request.url = fmt::format("{}/mkblk/{}", base, length);
    request.headers = {{"Content-Type", "application/octet-stream"},
                       {"Authorization", authorization}};
    request.body = std::move(block);
    auto reply = co_await post_to_storage(client, std::move(request));
    // The block was moved into the request, so assigning a fresh string gives it a known empty
    // state before the next assign.
    block = std::string();
    if (!reply) co_return Err(storage_failure(reply.error(), "mkblk", "Upload request failed"));
    if (reply->status < 200 || reply->status > 299) co_return Err(storage_refusal("mkblk", *reply));
    auto decoded = json::decode<QiniuMkblkResponse>(reply->body);
    if (!decoded)
      co_return fail(Kind::Decode,
                     fmt::format("Failed to parse mkblk response: {}", decoded.error()));
    // Contexts are kept in block order and joined in that order for mkfile.
    contexts.push_back(std::move(decoded->ctx));
    uploaded += length;
    post(progress, uploaded, size);
  }
  // A file that grew since its size was read must not be reported as uploaded.
  auto end_work = [fd] { return read_to_end(fd); };
  auto at_end = co_await blocking(std::move(end_work));
  if (!at_end) co_return Err(at_end.error().with_prefix("Failed to read file"));
  // An empty file never entered the loop, so its digest is the digest of zero bytes.
  if (want_digest && !digest) digest = hex_digest(text::md5(""));

  const std::string key =
      build_upload_object_key(scene, file_name, args.account, args.storage_prefix, timestamp,
                              digest, size, kUploadBlockSize, args.deduplicate);
  // URL-safe: the standard "/" would split the path and "+" reads as a blank.
  const std::string encoded = text::base64_encode(key, true, text::Base64Alphabet::UrlSafe);
  std::string joined;
  // The comma-separated contexts form the plain-text mkfile body, e.g. "c1,c2,c3".
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (i > 0) joined += ',';
    joined += contexts[i];
  }
  im_request_client::HttpRequest finish;
  finish.method = im_request_client::HttpMethod::Post;
  // The total size and the encoded key go in the path, e.g. …/mkfile/9437184/key/<base64>.
  finish.url = fmt::format("{}/mkfile/{}/key/{}", base, size, encoded);
  finish.headers = {{"Content-Type", "text/plain"}, {"Authorization", authorization}};
  finish.body = std::move(joined);
  auto reply = co_await post_to_storage(client, std::move(finish));
  if (!reply) co_return Err(storage_failure(reply.error(), "mkfile", "Finalize request failed"));
  if (reply->status < 200 || reply->status > 299) co_return Err(storage_refusal("mkfile", *reply));
  auto decoded = json::decode<QiniuMkfileResponse>(reply->body);
  if (!decoded)
    co_return fail(Kind::Decode,
                   fmt::format("Failed to parse mkfile response: {}", decoded.error()));
  // The key from the storage reply is preferred. When the reply has none, the key built here is
  // returned.
  co_return R(decoded->key.value_or(key));
}

namespace {

PostProgress channel_progress(shell::Channel channel) {
  return [channel = std::move(channel)](const UploadProgress& p) {
    // Each progress record is sent to the page as raw JSON.
    channel.send(shell::raw_json(json::encode(p)));  // a page that went away is not an error
  };
}

Awaitable<CommandResult> upload_file_put(std::string url, std::string path,
                                         std::optional<std::string> base_dir,
                                         std::optional<std::map<std::string, std::string>> headers,
                                         shell::Channel progress, const CommandContext& ctx) {
  PutUploadArgs args;
  args.url = std::move(url);
  args.path = std::move(path);
  args.base_dir = std::move(base_dir);
  // Headers from a std::map arrive sorted by name and keep that order in the request.
  if (headers) args.headers.assign(headers->begin(), headers->end());
  auto done =
      co_await upload_file_put_from(ctx.app().path(), std::move(args), HttpClientOptions{},
                                    channel_progress(progress), ctx.services().get<UploadSlots>());
  if (!done) co_return Err(done.error().text());
  // Success replies with JSON null.
  co_return nlohmann::json(nullptr);
}

Awaitable<CommandResult> qiniu_upload_resumable(
    std::string path, std::optional<std::string> base_dir, std::string token, std::string domain,
    std::optional<std::string> scene, std::optional<std::string> account,
    std::optional<std::string> storage_prefix, std::optional<bool> deduplicate,
    shell::Channel progress, const CommandContext& ctx) {
  ResumableArgs args;
  args.path = std::move(path);
  args.base_dir = std::move(base_dir);
  args.token = std::move(token);
  args.domain = std::move(domain);
  args.scene = std::move(scene);
  args.account = std::move(account);
  args.storage_prefix = std::move(storage_prefix);
  // Deduplication stays off unless the page passes enableDeduplication as true.
  args.deduplicate = deduplicate.value_or(false);
  auto key = co_await upload_resumable_blocks(
      ctx.app().path(), std::move(args), HttpClientOptions{}, Clock::system(),
      channel_progress(progress), ctx.services().get<UploadSlots>());
  if (!key) co_return Err(key.error().text());
  // The reply is the object key as a JSON string.
  co_return nlohmann::json(std::move(*key));
}

}  // namespace

void register_upload_commands(CommandRegistry& registry) {
  // The quoted names are the page's argument keys. onProgress is the channel on which each command
  // reports its progress.
  registry.add_async<&upload_file_put>(
      command_name::upload_file_put, arg<std::string, "url">, arg<std::string, "path">,
      arg<std::optional<std::string>, "baseDir">,
      arg<std::optional<std::map<std::string, std::string>>, "headers">, channel<"onProgress">);
  registry.add_async<&qiniu_upload_resumable>(
      command_name::qiniu_upload_resumable, arg<std::string, "path">,
      arg<std::optional<std::string>, "baseDir">, arg<std::string, "token">,
      arg<std::string, "domain">, arg<std::optional<std::string>, "scene">,
      arg<std::optional<std::string>, "account">, arg<std::optional<std::string>, "storagePrefix">,
      arg<std::optional<bool>, "enableDeduplication">, channel<"onProgress">);
}

}  // namespace zephyn::command
