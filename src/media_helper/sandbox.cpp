#include "media_helper/sandbox.h"

#include <errno.h>
#include <fmt/format.h>
#include <linux/sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEPHYN_SHADOW_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZEPHYN_SHADOW_MEMORY 1
#endif
#endif

namespace zephyn::media_helper {
namespace {

struct FilterFree {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};

// Calls decoding, threads, memory and the two sockets need.
constexpr int kAllowed[] = {
    SCMP_SYS(read),
    SCMP_SYS(write),
    SCMP_SYS(readv),
    SCMP_SYS(writev),
    SCMP_SYS(pread64),
    SCMP_SYS(lseek),
    SCMP_SYS(close),
    SCMP_SYS(fstat),
    SCMP_SYS(newfstatat),
    SCMP_SYS(fcntl),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(madvise),
    SCMP_SYS(brk),
    SCMP_SYS(futex),
    SCMP_SYS(set_robust_list),
    SCMP_SYS(rseq),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(rt_sigaction),
    SCMP_SYS(sigaltstack),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
    SCMP_SYS(getpid),
    SCMP_SYS(gettid),
    SCMP_SYS(sched_yield),
    SCMP_SYS(sched_getaffinity),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(clock_getres),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(nanosleep),
    SCMP_SYS(getrandom),
    SCMP_SYS(getrusage),
    SCMP_SYS(sysinfo),
    SCMP_SYS(recvmsg),
    SCMP_SYS(sendmsg),
    SCMP_SYS(recvfrom),
    SCMP_SYS(sendto),
    SCMP_SYS(shutdown),
    SCMP_SYS(poll),
    SCMP_SYS(ppoll),
    SCMP_SYS(eventfd2),
    SCMP_SYS(membarrier),
};

// Calls libraries make on their own to look for files or hosts: refused, so that they carry
// on as on a machine without them. Anything else not allowed ends the helper (SIGSYS).
constexpr int kRefused[] = {
    SCMP_SYS(open),   SCMP_SYS(openat),    SCMP_SYS(openat2),    SCMP_SYS(creat),
    SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2), SCMP_SYS(stat),
    SCMP_SYS(lstat),  SCMP_SYS(readlink),  SCMP_SYS(readlinkat), SCMP_SYS(statfs),
    SCMP_SYS(socket), SCMP_SYS(statx),
};

// An argument comparison with every field set (libseccomp's SCMP_A<n> macros leave the second
// datum out, which compilers warn of).
scmp_arg_cmp arg(unsigned index, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
  return scmp_arg_cmp{index, op, a, b};
}

Result<void, std::string> install_filter() {
  std::unique_ptr<void, FilterFree> ctx(seccomp_init(SCMP_ACT_KILL_PROCESS));
  if (!ctx) return Err(std::string("seccomp_init failed"));
  int rc = 0;
  auto add = [&](std::uint32_t action, int call, unsigned count, auto... args) {
    if (rc == 0) rc = seccomp_rule_add(ctx.get(), action, call, count, args...);
  };
  for (int call : kAllowed) add(SCMP_ACT_ALLOW, call, 0);
  for (int call : kRefused) add(SCMP_ACT_ERRNO(EPERM), call, 0);
  // Memory is never made executable: nothing is loaded once the filter is in place.
  add(SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1, arg(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  add(SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1, arg(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  // Threads only, never a new process; clone3's flags sit in memory the filter cannot read,
  // so it is reported missing and the C library falls back to clone.
  add(SCMP_ACT_ALLOW, SCMP_SYS(clone), 1, arg(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  add(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  // Signals to its own threads (abort raises one); limits may be read, not changed.
  add(SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
      arg(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid())));
  add(SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2, arg(0, SCMP_CMP_EQ, 0), arg(2, SCMP_CMP_EQ, 0));
  add(SCMP_ACT_ALLOW, SCMP_SYS(getrlimit), 0);
  // Whether standard error is a terminal.
  add(SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1, arg(1, SCMP_CMP_EQ, TCGETS));
  for (int option : {PR_SET_NAME, PR_GET_NAME, PR_GET_NO_NEW_PRIVS, PR_GET_DUMPABLE}) {
    add(SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, arg(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(option)));
  }
  if (rc != 0) return Err(fmt::format("seccomp_rule_add failed: {}", std::strerror(-rc)));
  if (int load = seccomp_load(ctx.get()); load != 0) {
    return Err(fmt::format("seccomp_load failed: {}", std::strerror(-load)));
  }
  return {};
}

Result<void, std::string> limit(int resource, rlim_t soft, rlim_t hard, const char* name) {
  rlimit r{soft, hard};
  if (::setrlimit(resource, &r) != 0) {
    return Err(fmt::format("cannot limit {}: {}", name, std::strerror(errno)));
  }
  return {};
}

}  // namespace

void close_inherited_descriptors(int keep) {
  if (::close_range(static_cast<unsigned>(keep) + 1, ~0u, 0) == 0) return;
  for (int fd = keep + 1; fd < 65536; ++fd) ::close(fd);
}

Result<void, std::string> enter_sandbox(const SandboxLimits& limits) {
#ifndef ZEPHYN_SHADOW_MEMORY
  if (auto r = limit(RLIMIT_AS, limits.address_space, limits.address_space, "address space"); !r) {
    return r;
  }
#endif
  // SIGXCPU at the limit; a second later SIGKILL, should the first be caught.
  const auto cpu = static_cast<rlim_t>(limits.processor.count());
  if (auto r = limit(RLIMIT_CPU, cpu, cpu + 1, "processor time"); !r) return r;
  if (auto r = limit(RLIMIT_CORE, 0, 0, "core dumps"); !r) return r;
  // Not dumpable: no core, and no other process of the user may attach to it.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Err(fmt::format("prctl failed: {}", std::strerror(errno)));
  }
  return install_filter();
}

}  // namespace zephyn::media_helper
