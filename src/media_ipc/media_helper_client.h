// The program's side of the media helper: starts `zephyn-media` at the first job (again after
// it ended), hands it one job at a time with the file the program opened, and reads the
// answers. A helper that crashes, is killed by its sandbox, exceeds a limit or takes too long
// fails the jobs it had, naming the cause; the next job starts a new helper.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "media_ipc/wire.h"

namespace zephyn::media_ipc {

struct HelperOptions {
  std::filesystem::path program;  // empty: zephyn-media beside the running program
  // The helper ends itself after this long without a job.
  std::chrono::milliseconds idle_exit{60'000};
  // A decode step (from the helper's Started frame to its answer) may take this long; then
  // the helper is killed.
  std::chrono::milliseconds step_timeout{30'000};
  std::vector<std::string> arguments;  // more arguments: the tests' switches
};

// A failed job: the text its callers show, and what the helper reported, for those that word a
// reason in their own terms. Failures of the helper itself (it ended, it cannot be started)
// are Worded.
struct JobFailure {
  FailureStep step = FailureStep::Decode;
  std::string cause;
  FailureReason reason = FailureReason::Worded;
  std::int64_t width = 0, height = 0;  // the picture's size, where the reason names one
};

class MediaHelper;

// The answers of one job, in order.
class Job {
 public:
  Job(Job&&) noexcept;
  Job& operator=(Job&&) noexcept;
  ~Job();

  // The next Data payload, or nothing once the job is done; a failure ends the job.
  Result<std::optional<std::string>, JobFailure> next();
  // The same with a Data payload appended to `out` as it is read (at most `room` bytes more,
  // else the answer is malformed): true for Data, false once the job is done.
  Result<bool, JobFailure> next_into(std::vector<std::uint8_t>& out, std::size_t room);
  // Decodes the helper reported running when this job last got its slot.
  std::uint32_t running_when_started() const { return running_; }
  // The program's end of the job socket.
  int socket() const { return socket_; }

 private:
  friend class MediaHelper;
  struct Process;
  Job(std::shared_ptr<Process> process, int socket, FailureStep step,
      std::chrono::milliseconds step_timeout);
  JobFailure helper_gone(const std::string& fallback);
  Result<std::optional<std::string>, JobFailure> next_frame(std::vector<std::uint8_t>* into,
                                                            std::size_t room);

  std::shared_ptr<Process> process_;
  int socket_ = -1;
  FailureStep step_ = FailureStep::Decode;
  std::chrono::milliseconds step_timeout_{};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::uint32_t running_ = 0;
  bool finished_ = false;
};

class MediaHelper {
 public:
  explicit MediaHelper(HelperOptions options = {});
  ~MediaHelper();
  MediaHelper(const MediaHelper&) = delete;
  MediaHelper& operator=(const MediaHelper&) = delete;

  // Sends a job with `input` passed beside it. A failure to reach a helper is reported at
  // `step`, as are the job's own failures that concern the helper rather than the input.
  Result<Job, JobFailure> start(const Request& request, int input, FailureStep step);

  // When no helper runs, starts one and has it make a thumbnail of a small clip, so that the
  // first real call finds its libraries loaded and its decoders set up. Blocks until the
  // helper has answered. `watch` is told the job's socket while the answer is awaited and
  // -1 before the socket closes: shutting that socket down ends the wait at once.
  Result<void, JobFailure> prestart(const std::function<void(int)>& watch = {});

  // The running helper's process id, or 0 when none runs (an ended one is reaped here).
  pid_t pid();

 private:
  Result<std::shared_ptr<Job::Process>, std::string> spawn_locked();
  void reap_locked();

  HelperOptions options_;
  std::mutex mu_;
  std::shared_ptr<Job::Process> current_;
  std::vector<std::shared_ptr<Job::Process>> retired_;  // ended or ending, not reaped yet
};

// A thumbnail of the picture the helper chose: at most `box` x `box`, JPEG.
struct ThumbnailAnswer {
  std::uint32_t width = 0, height = 0;
  std::string jpeg;
};
Result<ThumbnailAnswer, JobFailure> request_thumbnail(MediaHelper& helper, int input,
                                                      std::uint32_t box);

// A still picture decoded to RGBA (rows from the top, not premultiplied). A failure at step
// TooLarge was refused before decoding; its cause names the size, as do its width and height
// when the reason is ImageTooLarge.
struct ImageAnswer {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};
inline constexpr std::uint64_t kMaxImageRgbaBytes = 256ull << 20;
Result<ImageAnswer, JobFailure> request_image(MediaHelper& helper, int input);

}  // namespace zephyn::media_ipc
