#include "shell/heap_release.h"

#include <malloc.h>

namespace zephyn::shell {

namespace {
constexpr std::size_t kLarge = std::size_t{1} << 20;
}  // namespace

void return_large_blocks_to_the_system() {
  // This also keeps the trim threshold at its 128 KiB start: a thread's heap gives its top
  // back as soon as that much is free, rather than keeping megabytes for each pool thread.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLarge));
}

void release_heap_after_sending(std::size_t bytes) {
  // Smaller answers are left to the allocator: trimming walks every arena.
  if (bytes >= kLarge) malloc_trim(0);
}

}  // namespace zephyn::shell
