// What the helper does to itself before it reads any input: it keeps no descriptor but the
// standard ones and its control socket, limits its memory, processor time, core dumps and file
// writes, can never gain privileges, and lets the kernel refuse every system call that
// decoding does not need (opening files, sockets and connections among them).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace zephyn::media_helper {

struct SandboxLimits {
  std::uint64_t address_space = 1ull << 30;
  std::chrono::seconds processor{30};
};

// Closes every descriptor above `keep` (the standard ones stay).
void close_inherited_descriptors(int keep);

// The limits, then no new privileges and the system-call filter. Under AddressSanitizer the
// address-space limit is left out: its shadow memory alone reserves terabytes.
Result<void, std::string> enter_sandbox(const SandboxLimits& limits);

}  // namespace zephyn::media_helper
