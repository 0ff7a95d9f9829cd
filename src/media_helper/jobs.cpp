// The helper's job handlers, one per kind.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/safe_open.h"
#include "media_helper/audio_decoder.h"
#include "media_helper/image_decoder.h"
#include "media_helper/server.h"
#include "media_helper/thumbnail.h"
#include "media_ipc/wire.h"

namespace zephyn::media_helper {
namespace {

using media_ipc::JobKind;

// Views the string's characters as bytes without copying; the span lasts only as long as `s` stays
// alive and unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A handler's answer when a Data frame could not be written, which send_data reports as the
// program having gone.
Result<void, JobError> program_gone() {
  return Err(job_error(media_ipc::FailureReason::ProgramGone));
}

// Decodes while holding a slot, then releases it before writing. The reply is one Data frame:
// width, then height as put_u32 values, then the JPEG bytes. args[0] is the box.
Result<void, JobError> thumbnail_job(JobContext& job) {
  auto slot = job.decode_slot();
  auto thumbnail = make_thumbnail(std::move(job.input()), job.request().args[0]);
  slot.release();
  if (!thumbnail) return Err(std::move(thumbnail.error()));
  std::string payload;
  media_ipc::put_u32(payload, thumbnail->width);
  media_ipc::put_u32(payload, thumbnail->height);
  payload += thumbnail->jpeg;
  if (!job.send_data(bytes_of(payload))) return program_gone();
  return {};
}

// A tenth of a second at a time: the slot is held only while decoding, never while the
// program plays what it has.
Result<void, JobError> audio_job(JobContext& job) {
  // Rate and channel count are the request's first two arguments. Out-of-range values are refused
  // before any slot is taken, so no Started frame is sent for them.
  const auto rate = job.request().args[0], channels = job.request().args[1];
  if (rate < 8000 || rate > 192000 || channels < 1 || channels > 8) {
    return Err(job_error(media_ipc::FailureReason::UnsupportedOutputFormat));
  }
  auto slot = job.decode_slot();
  auto decoder = AudioDecoder::open(std::move(job.input()), static_cast<int>(rate),
                                    static_cast<int>(channels));
  if (!decoder) return Err(decode_error(std::move(decoder.error())));
  for (;;) {
    // Asks for rate / 10 at a time, which is 4800 at 48000 Hz. An empty result ends the job
    // successfully.
    auto samples = decoder->decode(rate / 10);
    slot.release();
    if (!samples) return Err(decode_error(std::move(samples.error())));
    if (samples->empty()) return {};
    // Samples go out as raw 16-bit values in the host's byte order, two bytes each.
    if (!job.send_data({reinterpret_cast<const std::uint8_t*>(samples->data()),
                        samples->size() * sizeof(std::int16_t)})) {
      return program_gone();
    }
    // The previous slot was already released, so this move assignment only waits for a new slot
    // and sends another Started frame.
    slot = job.decode_slot();
  }
}

// The picture's bytes are the whole input; its RGBA goes back in frames the program accepts.
Result<void, JobError> image_job(JobContext& job) {
  auto slot = job.decode_slot();
  struct stat st {};
  // The size comes from fstat, so an oversize file is refused with its byte count before any of it
  // is read.
  if (::fstat(job.input().get(), &st) != 0) return Err(decode_error(std::strerror(errno)));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes) {
    JobError too_large =
        job_error(media_ipc::FailureReason::ImageDataTooLarge, media_ipc::FailureStep::TooLarge);
    too_large.count = static_cast<std::uint64_t>(st.st_size);
    return Err(std::move(too_large));
  }
  auto bytes = safe_open::read_all(job.input().get());
  if (!bytes) return Err(decode_error(bytes.error().message()));
  // Only the picture decode runs under the slot; it is released before any pixel is sent.
  auto image = decode_image({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
  slot.release();
  if (!image) return Err(std::move(image.error()));
  // The first Data frame holds width then height. The rows follow in frames of at most
  // kMaxFramePayload bytes, and a refused frame ends the job as ProgramGone.
  std::string size;
  media_ipc::put_u32(size, image->width);
  media_ipc::put_u32(size, image->height);
  if (!job.send_data(bytes_of(size))) return program_gone();
  if (!image->for_each_piece(media_ipc::kMaxFramePayload, [&](std::span<const std::uint8_t> rows) {
        return job.send_data(rows);
      }))
    return program_gone();
  return {};
}

// Test jobs: the paths of a helper that goes wrong, and what its sandbox lets it do.

Result<void, JobError> crash_job(JobContext& job) {
  // Takes a slot first, so the program has received Started before the helper dies.
  auto slot = job.decode_slot();
  std::abort();
}

// Spins while holding its slot, so only the processor-time limit or the program can stop it.
Result<void, JobError> spin_job(JobContext& job) {
  auto slot = job.decode_slot();
  // An asm statement the compiler must keep: the loop burns processor time for ever.
  for (;;) asm volatile("");
}

// Holds a slot until the job socket gives a byte, reaches end of file or fails; only an
// interrupted call is retried.
Result<void, JobError> hold_job(JobContext& job) {
  auto slot = job.decode_slot();
  char byte;
  while (::recv(job.socket(), &byte, 1, 0) < 0 && errno == EINTR) {
  }
  return {};
}

// Allocates args[0] MiB rounded up to whole 16 MiB blocks: 40 gives blocks at 0, 16 and 32, which
// is 48 MiB. A failed new throws bad_alloc, which run_job reports as OutOfMemory.
Result<void, JobError> allocate_job(JobContext& job) {
  auto slot = job.decode_slot();
  std::vector<std::unique_ptr<char[]>> blocks;
  for (std::uint32_t mib = 0; mib < job.request().args[0]; mib += 16) {
    // The address-space limit counts what is mapped, not what is touched: one byte per block
    // keeps the allocation real without needing the memory itself, on a loaded machine too.
    blocks.emplace_back(new char[16u << 20]);
    *static_cast<volatile char*>(blocks.back().get()) = 1;
  }
  return {};
}

// Sends one text frame listing each open descriptor below 1024, the soft values of three limits
// and the no-new-privileges flag. It takes no slot, so no Started frame precedes it.
Result<void, JobError> report_job(JobContext& job) {
  std::string text = "descriptors";
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) text += " " + std::to_string(fd);
  }
  auto limit = [](int resource) {
    rlimit r{};
    ::getrlimit(resource, &r);
    return r.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(r.rlim_cur);
  };
  text += "; address space " + limit(RLIMIT_AS) + "; processor " + limit(RLIMIT_CPU) + "; core " +
          limit(RLIMIT_CORE) + "; no new privileges " +
          std::to_string(::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
  if (!job.send_data(bytes_of(text))) return program_gone();
  return {};
}

Result<void, JobError> open_job(JobContext& job) {
  char path[4096] = {};
  // The input holds a path read from offset 0. The array's last byte stays zero, which ends the
  // string.
  ssize_t n = ::pread(job.input().get(), path, sizeof path - 1, 0);
  if (n <= 0) return Err(decode_error("no path"));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  std::string text = fd >= 0 ? "opened" : std::strerror(errno);
  if (fd >= 0) ::close(fd);
  if (!job.send_data(bytes_of(text))) return program_gone();
  return {};
}

// Returns only when execv fails, giving back its error text as a worded failure.
Result<void, JobError> exec_job(JobContext&) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  ::execv(argv[0], argv);
  return Err(decode_error(std::string("execv: ") + std::strerror(errno)));
}

}  // namespace

// Maps each job kind to its handler. Test kinds are added only when asked for; otherwise a test
// request finds no handler and is answered UnknownJob.
Handlers job_handlers(bool test_jobs) {
  Handlers h{{JobKind::Thumbnail, &thumbnail_job},
             {JobKind::Audio, &audio_job},
             {JobKind::Image, &image_job}};
  if (test_jobs) {
    h.emplace(JobKind::TestCrash, &crash_job);
    h.emplace(JobKind::TestSpin, &spin_job);
    h.emplace(JobKind::TestHold, &hold_job);
    h.emplace(JobKind::TestAllocate, &allocate_job);
    h.emplace(JobKind::TestReport, &report_job);
    h.emplace(JobKind::TestOpen, &open_job);
    h.emplace(JobKind::TestExec, &exec_job);
  }
  return h;
}

}  // namespace zephyn::media_helper
