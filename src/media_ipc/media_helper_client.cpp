/*
 * Runs media jobs in a separate helper process and reads their answers. MediaHelper keeps one
 * current Process under mu_ and spawns it on demand with a control socket. Each job goes over that
 * socket as a request plus two descriptors: the helper's end of a fresh job socket and the input
 * file. A Job reads framed answers from its own end and arms a step deadline at each Started
 * frame; a read failure, timeout or bad frame kills the helper and names the cause. Replaced
 * helpers wait in retired_ until they are reaped, and request_thumbnail, request_image and
 * prestart are built on start() and Job::next().
 */
#include "media_ipc/media_helper_client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "media_ipc/socket_io.h"
#include "media_ipc/warm_up_clip.h"

// The helper gets the program's environment through posix_spawn.
extern char** environ;

namespace zephyn::media_ipc {

// One helper process: its control socket and, once it has ended, why.
struct Job::Process {
  pid_t pid = 0;
  int control = -1;
  std::mutex mu;
  std::optional<std::string> ended;  // the cause, once reaped
  std::string kill_reason;           // why the program killed it, if it did

  // The MediaHelper destructor sets control to -1 after closing it, so the socket is not closed
  // twice.
  ~Process() {
    if (control >= 0) ::close(control);
  }

  // Waits for the helper to end (killing it first: a helper that dropped a job without an
  // answer is broken) and names how it ended.
  std::string end(const std::string& reason = {}) {
    std::lock_guard lock(mu);
    if (!ended) {
      // The first reason given is kept; a later end() returns the cause already recorded, whatever
      // reason it passes.
      if (kill_reason.empty()) kill_reason = reason;
      ::kill(pid, SIGKILL);
      ended = wait_locked(0).value_or("media helper could not be waited for");
    }
    return *ended;
  }

  // Reaps the helper if it has ended; true once it has.
  bool reap() {
    std::lock_guard lock(mu);
    if (!ended) ended = wait_locked(WNOHANG);
    return ended.has_value();
  }

 private:
  std::optional<std::string> wait_locked(int flags) {
    int status = 0;
    pid_t r;
    // waitpid is retried when a signal interrupts it.
    do {
      r = ::waitpid(pid, &status, flags);
    } while (r < 0 && errno == EINTR);
    // Only reached with WNOHANG: the helper is still running.
    if (r == 0) return std::nullopt;
    if (r < 0) return fmt::format("media helper could not be waited for: {}", std::strerror(errno));
    // A reason the program gave overrides the raw status, so a timeout reads "timed out after 30
    // s" rather than "ended by signal 9".
    if (!kill_reason.empty()) return kill_reason;
    if (WIFSIGNALED(status))
      return fmt::format("media helper ended by signal {}", WTERMSIG(status));
    return fmt::format("media helper exited with status {}", WEXITSTATUS(status));
  }
};

Job::Job(std::shared_ptr<Process> process, int socket, FailureStep step,
         std::chrono::milliseconds step_timeout)
    : process_(std::move(process)), socket_(socket), step_(step), step_timeout_(step_timeout) {}

// The source's socket becomes -1, so only one Job closes it.
Job::Job(Job&& o) noexcept
    : process_(std::move(o.process_)),
      socket_(std::exchange(o.socket_, -1)),
      step_(o.step_),
      step_timeout_(o.step_timeout_),
      deadline_(o.deadline_),
      running_(o.running_),
      finished_(o.finished_) {}

Job& Job::operator=(Job&& o) noexcept {
  if (this != &o) {
    // The descriptor this Job owns is closed before it takes the other's.
    if (socket_ >= 0) ::close(socket_);
    process_ = std::move(o.process_);
    socket_ = std::exchange(o.socket_, -1);
    step_ = o.step_;
    step_timeout_ = o.step_timeout_;
    deadline_ = o.deadline_;
    running_ = o.running_;
    finished_ = o.finished_;
  }
  return *this;
}

Job::~Job() {
  if (socket_ >= 0) ::close(socket_);
}

// Ending the process fails every other job that shares it, and each of those reads the same
// recorded cause.
JobFailure Job::helper_gone(const std::string& reason) {
  finished_ = true;
  return JobFailure{step_, process_->end(reason)};
}

Result<std::optional<std::string>, JobFailure> Job::next() { return next_frame(nullptr, 0); }

Result<bool, JobFailure> Job::next_into(std::vector<std::uint8_t>& out, std::size_t room) {
  auto data = next_frame(&out, room);
  if (!data) return Err(std::move(data.error()));
  return data->has_value();
}

Result<std::optional<std::string>, JobFailure> Job::next_frame(std::vector<std::uint8_t>* into,
                                                               std::size_t room) {
  // Once finished, each call reports "done" again rather than reading further.
  if (finished_) return std::optional<std::string>();
  for (;;) {
    // deadline_ is empty until a Started frame arrives, so the wait for the helper to take the
    // job, and for the next step after each Data frame, has no limit.
    auto frame = read_frame(socket_, deadline_, into, room);
    if (!frame) {
      switch (frame.error().failure) {
        case ReadFailure::TimedOut:
          // {:g} drops trailing zeros: 30000 ms gives "30 s" and 1500 ms gives "1.5 s".
          return Err(helper_gone(
              fmt::format("media helper timed out after {:g} s", step_timeout_.count() / 1000.0)));
        case ReadFailure::Malformed:
          return Err(helper_gone("media helper sent a malformed answer"));
        case ReadFailure::Closed:
        case ReadFailure::Error:
          // An empty reason leaves the cause to how the process ended, its exit status or signal.
          return Err(helper_gone({}));
      }
    }
    switch (frame->kind) {
      case FrameKind::Started:
        if (frame->payload.size() != 4)
          return Err(helper_gone("media helper sent a malformed answer"));
        // running_ takes the count in the payload, and the step timeout starts only now, when the
        // helper reports it has begun.
        running_ = get_u32(reinterpret_cast<const std::uint8_t*>(frame->payload.data()));
        deadline_ = std::chrono::steady_clock::now() + step_timeout_;
        // Started frames are consumed here and never returned to the caller.
        continue;
      case FrameKind::Data:
        deadline_.reset();
        return std::optional<std::string>(std::move(frame->payload));
      case FrameKind::Done:
        finished_ = true;
        return std::optional<std::string>();
      case FrameKind::Failed: {
        finished_ = true;
        auto failure = decode_failure(frame->payload);
        if (!failure) return Err(helper_gone("media helper sent a malformed answer"));
        // Only Decode, Encode and TooLarge are kept as the helper reported them; any other step is
        // reported at the step the caller gave to start().
        if (failure->step != FailureStep::Decode && failure->step != FailureStep::Encode &&
            failure->step != FailureStep::TooLarge)
          failure->step = step_;
        return Err(JobFailure{failure->step, failure_cause(*failure), failure->reason,
                              failure->width, failure->height});
      }
    }
    // A kind outside the four handled ones reaches this line and is treated as a malformed answer.
    return Err(helper_gone("media helper sent a malformed answer"));
  }
}

MediaHelper::MediaHelper(HelperOptions options) : options_(std::move(options)) {
  // With no program given, the helper is looked up beside the target of /proc/self/exe. If that
  // link cannot be read, the path is the bare name, which posix_spawn (unlike posix_spawnp)
  // resolves against the working directory.
  if (options_.program.empty()) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    options_.program = (ec ? std::filesystem::path() : self.parent_path()) / "zephyn-media";
  }
}

MediaHelper::~MediaHelper() {
  std::lock_guard lock(mu_);
  // Closing the control socket ends an idle helper; one still working ends with its jobs.
  if (current_) {
    ::close(std::exchange(current_->control, -1));
    retired_.push_back(std::move(current_));
  }
  // Each unreaped helper, including the one just retired, is killed and waited for. Jobs still
  // holding one of them see this reason as their cause.
  for (auto& p : retired_) p->end("media helper stopped with the program");
}

void MediaHelper::reap_locked() {
  // Reaping here never blocks, and helpers still running stay in the list.
  std::erase_if(retired_, [](const auto& p) { return p->reap(); });
}

pid_t MediaHelper::pid() {
  std::lock_guard lock(mu_);
  reap_locked();
  // An ended current helper is dropped, so the next start() spawns a new one.
  if (current_ && current_->reap()) current_.reset();
  return current_ ? current_->pid : 0;
}

Result<std::shared_ptr<Job::Process>, std::string> MediaHelper::spawn_locked() {
  int sv[2];
  // SOCK_SEQPACKET keeps message boundaries, so each request arrives whole along with its
  // descriptors.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    return Err(fmt::format("cannot make the media helper's socket: {}", std::strerror(errno)));
  }
  auto process = std::make_shared<Job::Process>();
  process->control = sv[0];
  // With the default options the arguments are the program path and --idle-ms=60000, followed by
  // any extra arguments.
  std::vector<std::string> args{options_.program.string(),
                                fmt::format("--idle-ms={}", options_.idle_exit.count())};
  args.insert(args.end(), options_.arguments.begin(), options_.arguments.end());
  std::vector<char*> argv;
  // argv points into args, which stays alive and unchanged until posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The helper's end becomes its descriptor 3 (a dup2 onto another number drops
  // close-on-exec); everything else the program holds stays behind, and the helper closes
  // whatever was opened without close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, sv[1], kControlDescriptor);
  // Standard input and output go to /dev/null; standard error is left as the program's.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  // Signals the program blocks or ignores (SIGPIPE, say) are the helper's own business: its
  // limits' signals must act.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // If sv[1] already is the control descriptor, the dup2 would not clear close-on-exec and the
  // helper would lose its end, so the spawn is refused with EBADF.
  int rc = sv[1] == kControlDescriptor ? EBADF : 0;
  if (rc == 0) {
    rc = ::posix_spawn(&process->pid, args[0].c_str(), &actions, &attr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(sv[1]);
  if (rc != 0) {
    return Err(fmt::format("cannot start the media helper {}: {}", args[0], std::strerror(rc)));
  }
  return process;
}

Result<Job, JobFailure> MediaHelper::start(const Request& request, int input, FailureStep step) {
  // The request is encoded before the lock is taken, so that work does not hold up other callers.
  const auto bytes = encode_request(request);
  std::lock_guard lock(mu_);
  reap_locked();
  // A helper that ended while idle refuses the message; the job then goes to a new one.
  for (int attempt = 0;; ++attempt) {
    if (!current_) {
      auto spawned = spawn_locked();
      if (!spawned) return Err(JobFailure{step, std::move(spawned.error())});
      current_ = std::move(*spawned);
    }
    int js[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, js) != 0) {
      return Err(JobFailure{step, fmt::format("cannot make a socket for the media helper: {}",
                                              std::strerror(errno))});
    }
    // The message carries copies of both descriptors, so the program closes its copy of the
    // helper's end right after sending.
    const int passed[2] = {js[1], input};
    auto sent = send_with_descriptors(current_->control, bytes, passed);
    ::close(js[1]);
    // The Job shares the Process, which stays alive even after a later call replaces current_.
    if (sent) return Job(current_, js[0], step, options_.step_timeout);
    ::close(js[0]);
    const int e = sent.error();
    // Only errors that mean the peer is gone lead to a retry; any other error fails the job at
    // once.
    if (e != EPIPE && e != ECONNRESET && e != ENOTCONN && e != ECONNREFUSED) {
      return Err(
          JobFailure{step, fmt::format("cannot reach the media helper: {}", std::strerror(e))});
    }
    // A helper just started that is already gone could not run at all (a library it needs,
    // say): how it ended is the cause, as it is when it ends after taking the job.
    if (attempt == 1) {
      // current_ is emptied, so the next call spawns a fresh helper.
      auto process = std::move(current_);
      return Err(JobFailure{step, process->end()});
    }
    // A helper that is gone is reaped now rather than at the next call.
    retired_.push_back(std::move(current_));
    reap_locked();
  }
}

Result<ThumbnailAnswer, JobFailure> request_thumbnail(MediaHelper& helper, int input,
                                                      std::uint32_t box) {
  // The answer must be exactly one Data frame, holding width and height in 8 bytes followed by the
  // JPEG, and then Done.
  Request request;
  request.kind = JobKind::Thumbnail;
  request.args[0] = box;
  auto job = helper.start(request, input, FailureStep::Decode);
  if (!job) return Err(std::move(job.error()));
  auto data = job->next();
  if (!data) return Err(std::move(data.error()));
  auto done = job->next();
  if (!done) return Err(std::move(done.error()));
  const bool whole = data->has_value() && (*data)->size() >= 8 && !done->has_value();
  ThumbnailAnswer answer;
  if (whole) {
    const auto* p = reinterpret_cast<const std::uint8_t*>((*data)->data());
    answer.width = get_u32(p);
    answer.height = get_u32(p + 4);
    answer.jpeg = (*data)->substr(8);
  }
  // A size outside the box counts as malformed: with box 300, an answer of 320x180 is refused.
  if (!whole || answer.width == 0 || answer.height == 0 || answer.width > box ||
      answer.height > box) {
    return Err(JobFailure{FailureStep::Decode, "media helper sent a malformed answer"});
  }
  return answer;
}

namespace {
// The box of the program's thumbnails: the scaler is set up for what they need.
constexpr std::uint32_t kWarmUpBox = 300;
}  // namespace

Result<void, JobFailure> MediaHelper::prestart(const std::function<void(int)>& watch) {
  // One that a call has started is warm already.
  if (pid() != 0) return {};
  // The lambda reads errno when it is called, right after the failing system call.
  auto failed = [](const char* what) {
    return Err(JobFailure{FailureStep::Decode, fmt::format("{}: {}", what, std::strerror(errno))});
  };
  // The clip lives in memory, with no file on disk.
  FileDescriptor clip(::memfd_create("zephyn-warm-up", MFD_CLOEXEC));
  if (!clip.valid()) return failed("cannot make the warm-up clip");
  const auto bytes = warm_up_clip();
  // The helper gets a copy of this descriptor that shares its file offset, so the offset is
  // rewound to the start after writing.
  if (::write(clip.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::lseek(clip.get(), 0, SEEK_SET) != 0) {
    return failed("cannot write the warm-up clip");
  }
  Request request;
  request.kind = JobKind::Thumbnail;
  request.args[0] = kWarmUpBox;
  auto job = start(request, clip.get(), FailureStep::Decode);
  if (!job) return Err(std::move(job.error()));
  if (watch) watch(job->socket());
  Result<void, JobFailure> result = {};
  // Every frame is drained until Done or a failure; the thumbnail itself is thrown away.
  for (;;) {
    auto next = job->next();
    if (!next) {
      result = Err(std::move(next.error()));
      break;
    }
    if (!*next) break;
  }
  // watch hears -1 before the Job closes the socket, so HelperPrestart never shuts down a
  // descriptor number that may already be reused.
  if (watch) watch(-1);
  return result;
}

Result<ImageAnswer, JobFailure> request_image(MediaHelper& helper, int input) {
  Request request;
  request.kind = JobKind::Image;
  auto job = helper.start(request, input, FailureStep::Decode);
  if (!job) return Err(std::move(job.error()));
  auto malformed = [] {
    return Err(JobFailure{FailureStep::Decode, "media helper sent a malformed answer"});
  };
  auto size = job->next();
  if (!size) return Err(std::move(size.error()));
  // The first Data frame must hold exactly 8 bytes: width then height.
  if (!size->has_value() || (*size)->size() != 8) return malformed();
  ImageAnswer answer;
  const auto* p = reinterpret_cast<const std::uint8_t*>((*size)->data());
  answer.width = get_u32(p);
  answer.height = get_u32(p + 4);
  // Computed in 64 bits so that large sides cannot overflow: 1920x1080 gives 8,294,400 bytes, well
  // under the 256 MiB cap.
  const std::uint64_t expected = std::uint64_t{answer.width} * answer.height * 4;
  if (answer.width == 0 || answer.height == 0 || expected > kMaxImageRgbaBytes) return malformed();
  answer.rgba.reserve(expected);
  // Each frame is read straight into the pixels: no copy of a picture's size on the way.
  for (;;) {
    // room shrinks as pixels arrive, and read_frame rejects a frame that would go past the
    // expected size.
    auto data = job->next_into(answer.rgba, expected - answer.rgba.size());
    if (!data) return Err(std::move(data.error()));
    if (!*data) break;
  }
  // A job that ends with fewer bytes than expected is also malformed.
  if (answer.rgba.size() != expected) return malformed();
  return answer;
}

}  // namespace zephyn::media_ipc
