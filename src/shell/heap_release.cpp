#include "shell/heap_release.h"

#include <malloc.h>

namespace zephyn::shell {

namespace {
constexpr std::size_t kLarge = std::size_t{1} << 20;
constexpr std::size_t kTopPad = std::size_t{1} << 20;
}  // namespace

void return_large_blocks_to_the_system() {
  // This also keeps the trim threshold at its 128 KiB start: a thread's heap gives its top
  // back as soon as that much is free, rather than keeping megabytes for each pool thread.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLarge));
  // But a trim keeps this much at the top. A query that sorts into a temporary b-tree takes a
  // few hundred KiB and frees them; with the 128 KiB default each such query gave its pages
  // back and faulted them in again, and on a thread's heap every give-back is an madvise that
  // stops all other cores to flush their TLBs. The cost: up to a MiB a thread heap has used
  // stays resident.
  mallopt(M_TOP_PAD, static_cast<int>(kTopPad));
}

void release_heap_after_sending(std::size_t bytes) {
  // Smaller answers are left to the allocator: trimming walks every arena.
  if (bytes >= kLarge) malloc_trim(0);
}

void release_heap_after_start_up() { malloc_trim(0); }

}  // namespace zephyn::shell
