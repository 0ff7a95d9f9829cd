// Uploads of a file beneath the application's cache or data directory: one HTTPS PUT with
// its body streamed from the file (upload_file_put), or a Qiniu resumable block upload
// (qiniu_upload_resumable). Both report the bytes read so far on the page's channel.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/safe_open.h"
#include "context/command_registry.h"
#include "im_request_client/http_client.h"
#include "shell/paths.h"

namespace zephyn::command {

inline constexpr std::uint64_t kUploadBlockSize = 4 * 1024 * 1024;

// The progress message of both uploads.
struct UploadProgress {
  std::uint64_t progress_total = 0;
  std::uint64_t total = 0;
};
const json::RecordInfo& describe(json::Tag<UploadProgress>);
using PostProgress = std::function<void(const UploadProgress&)>;

// An open file descriptor, closed with its owner.
using FileHandle = FileDescriptor;

// The file an upload sends: opened once, its real path checked against the base directory.
struct UploadFile {
  FileHandle file;                        // invalid when open_error is set
  std::filesystem::path canonical;        // the real path of what was opened
  std::optional<std::string> open_error;  // the file exists but could not be opened for reading
};

// Opens `relative` beneath the base directory named `base_dir` ("AppCache", "AppData" and
// their spellings), never by a second lookup of the name, and fails with the user-facing
// text when the path is absolute, the name unknown, the file missing or outside the base.
// `after_open`, when set, runs right after the file has been opened.
AppResult<UploadFile> validate_upload_path(const shell::Paths& paths, std::string_view relative,
                                           const std::optional<std::string>& base_dir,
                                           const std::function<void()>& after_open = {});

// The pool of upload slots: at most so many uploads (of either kind) run at once, each on its
// transfer thread or pool worker with its file and connection; the others wait, holding
// nothing but their place, and start in the order they came.
class UploadSlots {
 public:
  explicit UploadSlots(std::size_t slots) : slots_(slots) {}
  // Waits for a slot; it is given back when the permit goes.
  Awaitable<SemaphorePermit> take();
  // Uploads in line for a slot. One counts once it holds its place, so an upload started after
  // this reads 1 comes after it.
  std::size_t waiting() const { return slots_.waiting(); }

  // What runs right after an upload of these slots has opened its file: a test's way to change
  // the tree at that moment; none in the program.
  void set_after_open(std::function<void()> hook);
  std::function<void()> after_open() const;

 private:
  Semaphore slots_;
  mutable std::mutex hook_mu_;
  std::function<void()> after_open_;
};

// The slots both upload commands share (one set per application, in its services).
inline constexpr std::size_t kMaxConcurrentUploads = 8;

struct PutUploadArgs {
  std::string url;
  std::string path;
  std::optional<std::string> base_dir;
  im_request_client::HeaderList headers;
};
// The PUT upload behind upload_file_put; the error's text is the command's reply.
Awaitable<AppResult<>> upload_file_put_from(const shell::Paths& paths, PutUploadArgs args,
                                            im_request_client::HttpClientOptions options,
                                            PostProgress progress, UploadSlots& slots);

struct ResumableArgs {
  std::string path;
  std::optional<std::string> base_dir;
  std::string token;
  std::string domain;
  std::optional<std::string> scene;
  std::optional<std::string> account;
  std::optional<std::string> storage_prefix;
  bool deduplicate = false;
};
// The block upload behind qiniu_upload_resumable: the object key, or the command's error.
Awaitable<AppResult<std::string>> upload_resumable_blocks(
    const shell::Paths& paths, ResumableArgs args, im_request_client::HttpClientOptions options,
    const Clock& clock, PostProgress progress, UploadSlots& slots);

// The object key: "{prefix or scene}/{timestamp}_{name}" for a file above one block,
// "{scene}/{account}/{digest}.{extension}" for a deduplicated small file with an account and
// digest, "{scene}/{timestamp}_{name}" otherwise.
std::string build_upload_object_key(std::string_view scene, std::string_view file_name,
                                    const std::optional<std::string>& account,
                                    const std::optional<std::string>& storage_prefix,
                                    std::int64_t timestamp,
                                    const std::optional<std::string>& digest, std::uint64_t size,
                                    std::uint64_t block_size, bool deduplicate);

// 32 lower-case hexadecimal digits.
std::string hex_digest(const std::array<std::uint8_t, 16>& digest);

void register_upload_commands(CommandRegistry& registry);

}  // namespace zephyn::command
