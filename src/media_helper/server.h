// The helper's side of the protocol (see media_ipc/wire.h): reads jobs from the control socket
// and runs each on a thread of its own; at most `decodes` of them decode at a time, the others
// wait for a slot. Ends after `idle` without a job, when the program closes its end, or (after
// finishing what it has) once it has used half of its processor-time limit, so that a long
// life of small jobs never meets the limit meant for one runaway job.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/safe_open.h"
#include "media_helper/job_error.h"
#include "media_ipc/wire.h"

namespace zephyn::media_helper {

class DecodeSlots;

// What a job handler sees of its job.
class JobContext {
 public:
  JobContext(const media_ipc::Request& request, FileDescriptor input, int socket,
             DecodeSlots& slots);
  const media_ipc::Request& request() const { return request_; }
  // The file the program passed; a handler takes it.
  FileDescriptor& input() { return input_; }
  int socket() const { return socket_; }

  // Held while decoding: waits for a free slot and tells the program that a step has begun
  // (its time limit runs from there).
  class Slot {
   public:
    explicit Slot(DecodeSlots* slots) : slots_(slots) {}
    Slot(Slot&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        release();
        slots_ = std::exchange(o.slots_, nullptr);
      }
      return *this;
    }
    ~Slot() { release(); }
    void release();

   private:
    DecodeSlots* slots_;
  };
  Slot decode_slot();

  // A Data frame; false when the program is gone.
  bool send_data(std::span<const std::uint8_t> bytes);

 private:
  media_ipc::Request request_;
  FileDescriptor input_;
  int socket_;
  DecodeSlots& slots_;
};

using JobHandler = std::function<Result<void, JobError>(JobContext&)>;
using Handlers = std::map<media_ipc::JobKind, JobHandler>;

// The thumbnail and audio handlers; with `test_jobs`, the test jobs too.
Handlers job_handlers(bool test_jobs);

struct ServerOptions {
  std::chrono::milliseconds idle{60'000};
  unsigned decodes = 4;
  std::chrono::seconds cpu_limit{30};
  bool test_jobs = false;
};

// Serves until the helper should end; the exit status.
int serve(int control, const ServerOptions& options);

}  // namespace zephyn::media_helper
