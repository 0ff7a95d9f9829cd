#include "media_helper/helper_main.h"

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "media_helper/image_decoder.h"
#include "media_helper/sandbox.h"
#include "media_helper/server.h"
#include "media_ipc/wire.h"

extern "C" {
#include <libavutil/log.h>
}

namespace zephyn::media_helper {
namespace {

bool number_after(std::string_view arg, std::string_view prefix, long long& out) {
  if (!arg.starts_with(prefix)) return false;
  arg.remove_prefix(prefix.size());
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), out);
  return ec == std::errc() && end == arg.data() + arg.size();
}

int fail(const char* what) {
  std::fprintf(stderr, "zephyn-media: %s\n", what);
  return 2;
}

}  // namespace

int run_media_helper(int argc, char** argv) {
  close_inherited_descriptors(media_ipc::kControlDescriptor);
  struct stat st {};
  if (::fstat(media_ipc::kControlDescriptor, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return fail("started without its control socket (it is started by the program)");
  }
  ServerOptions options;
  SandboxLimits limits;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    long long n = 0;
    if (arg == media_ipc::kTestJobsFlag) {
      options.test_jobs = true;
    } else if (number_after(arg, "--idle-ms=", n) && n >= 0) {
      options.idle = std::chrono::milliseconds(n);
    } else if (number_after(arg, media_ipc::kCpuSecondsFlag, n) && n >= 1) {
      // Only ever lowered.
      limits.processor = std::min(limits.processor, std::chrono::seconds(n));
    } else {
      return fail("unknown argument");
    }
  }
  options.cpu_limit = limits.processor;
  // The program reads its own end of every socket; a write to one it closed fails instead.
  ::signal(SIGPIPE, SIG_IGN);
  // FFmpeg's complaints about damaged input are not the program's log.
  av_log_set_level(AV_LOG_QUIET);
  // Each arena reserves 64 MiB of address space, and the pages a job's threads leave scattered
  // in one outlast the trim when the helper goes idle: two serve its threads well enough.
  ::mallopt(M_ARENA_MAX, 2);
  // The picture loaders are libraries of their own, opened from the disk, which the sandbox closes.
  prepare_image_decoding();
  if (auto sandboxed = enter_sandbox(limits); !sandboxed) {
    std::fprintf(stderr, "zephyn-media: %s\n", sandboxed.error().c_str());
    return 3;
  }
  // Without the C library's exit handlers: detached job threads may still be unwinding.
  ::_exit(serve(media_ipc::kControlDescriptor, options));
}

}  // namespace zephyn::media_helper
