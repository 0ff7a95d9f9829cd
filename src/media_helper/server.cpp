#include "media_helper/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "media_helper/idle_memory.h"
#include "media_ipc/socket_io.h"

namespace zephyn::media_helper {

using media_ipc::FailureStep;
using media_ipc::FrameKind;
using media_ipc::JobKind;

class DecodeSlots {
 public:
  explicit DecodeSlots(unsigned count) : free_(count) {}
  // The number running, this one included.
  std::uint32_t acquire() {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return free_ > 0; });
    --free_;
    return ++running_;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
      --running_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  unsigned free_;
  std::uint32_t running_ = 0;
};

JobContext::JobContext(const media_ipc::Request& request, FileDescriptor input, int socket,
                       DecodeSlots& slots)
    : request_(request), input_(std::move(input)), socket_(socket), slots_(slots) {}

void JobContext::Slot::release() {
  if (slots_) std::exchange(slots_, nullptr)->release();
}

JobContext::Slot JobContext::decode_slot() {
  const std::uint32_t running = slots_.acquire();
  std::string payload;
  media_ipc::put_u32(payload, running);
  // A program that went away is seen at the job's next write, which ends it.
  static_cast<void>(media_ipc::write_frame(
      socket_, FrameKind::Started,
      {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}));
  return Slot(&slots_);
}

bool JobContext::send_data(std::span<const std::uint8_t> bytes) {
  return static_cast<bool>(media_ipc::write_frame(socket_, FrameKind::Data, bytes));
}

namespace {

constexpr unsigned kMaxJobs = 64;  // at once, waiting ones included

void send_failure(int socket, const JobError& e) {
  const std::string payload = media_ipc::encode_failure(e);
  // The last frame of a job: a program that went away has nothing left to tell.
  static_cast<void>(media_ipc::write_frame(
      socket, FrameKind::Failed,
      {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}));
}

std::chrono::milliseconds processor_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::nanoseconds(ts.tv_nsec));
}

class Server {
 public:
  Server(int control, const ServerOptions& options)
      : control_(control),
        options_(options),
        handlers_(job_handlers(options.test_jobs)),
        slots_(options.decodes),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  int run() {
    bool accepting = true;
    auto idle_since = std::chrono::steady_clock::now();
    for (;;) {
      const unsigned active = active_.load();
      if (!accepting && active == 0) return 0;
      int timeout = -1;
      if (active == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            idle_since + options_.idle - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      }
      pollfd fds[2] = {{accepting ? control_ : -1, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR) return 1;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        while (::read(wake_.get(), &count, sizeof count) > 0) {
        }
        idle_since = std::chrono::steady_clock::now();
      }
      if (ready == 0 && active_.load() == 0) {
        retire();
        accepting = false;
        continue;
      }
      if (accepting && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (!accept_one()) return 0;  // the program is gone: nothing left to answer
        if (processor_time() * 2 >= options_.cpu_limit) {
          retire();
          accepting = false;
        }
      }
    }
  }

 private:
  // Takes one job message (the socket is readable); false when the program has closed its end.
  bool accept_one() {
    auto message = media_ipc::receive_with_descriptors(control_, media_ipc::kRequestBytes, 2);
    if (!message) return message.error() == EAGAIN || message.error() == EINTR;
    if (message->bytes.empty() && message->fds.empty()) return false;
    auto request = media_ipc::decode_request(message->bytes);
    // A message that is not a job is dropped with its descriptors; without a job socket
    // there is no one to answer.
    if (!request || message->truncated || message->fds.size() != 2) return true;
    FileDescriptor socket = std::move(message->fds[0]);
    FileDescriptor input = std::move(message->fds[1]);
    auto handler = handlers_.find(request->kind);
    if (handler == handlers_.end()) {
      JobError unknown = job_error(media_ipc::FailureReason::UnknownJob);
      unknown.count = static_cast<std::uint32_t>(request->kind);
      send_failure(socket.get(), unknown);
      return true;
    }
    if (active_.load() >= kMaxJobs) {
      send_failure(socket.get(), job_error(media_ipc::FailureReason::TooManyJobs));
      return true;
    }
    ++active_;
    std::thread([this, request = *request, h = &handler->second, socket = std::move(socket),
                 input = std::move(input)]() mutable {
      run_job(*h, request, std::move(input), std::move(socket));
    }).detach();
    return true;
  }

  void run_job(const JobHandler& handler, const media_ipc::Request& request, FileDescriptor input,
               FileDescriptor socket) {
    Result<void, JobError> result = {};
    {
      JobContext context(request, std::move(input), socket.get(), slots_);
      try {
        result = handler(context);
      } catch (const std::bad_alloc&) {
        result = Err(job_error(media_ipc::FailureReason::OutOfMemory));
      }
    }
    if (result) {
      static_cast<void>(media_ipc::write_frame(socket.get(), FrameKind::Done, {}));
    } else {
      send_failure(socket.get(), result.error());
    }
    socket = FileDescriptor();
    if (--active_ == 0) {
      // The job's thread ends and its arena keeps what the decoders freed (a frame, a scaled
      // picture, a codec's tables), and the libraries' pages it touched stay mapped: a helper
      // idle until its timeout would hold that for nothing.
      release_idle_memory();
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }
  }

  // Takes no more jobs: the program's next send fails and it starts a new helper. Jobs that
  // were already on their way are still run.
  void retire() {
    ::shutdown(control_, SHUT_RD);
    for (;;) {
      pollfd p{control_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
      if (!accept_one()) return;
    }
  }

  int control_;
  ServerOptions options_;
  Handlers handlers_;
  DecodeSlots slots_;
  FileDescriptor wake_;
  std::atomic<unsigned> active_{0};
};

}  // namespace

int serve(int control, const ServerOptions& options) {
  // Never destroyed: a detached job thread may still be finishing when the helper exits.
  auto* server = new Server(control, options);
  return server->run();
}

}  // namespace zephyn::media_helper
