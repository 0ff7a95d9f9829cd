#include "shell/heap_release.h"

#include <malloc.h>

namespace zephyn::shell {

void release_heap_after_sending(std::size_t bytes) {
  // Smaller answers are left to the allocator: trimming walks every arena.
  constexpr std::size_t kLarge = std::size_t{1} << 20;
  if (bytes >= kLarge) malloc_trim(0);
}

}  // namespace zephyn::shell
