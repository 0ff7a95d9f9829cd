// Giving memory back to the system after a large answer has gone to a page.
#pragma once

#include <cstddef>

namespace zephyn::shell {

// Called by a back end once it has sent a reply of `bytes` bytes and let go of it: after a
// large one, the freed heap goes back to the system instead of staying resident.
void release_heap_after_sending(std::size_t bytes);

}  // namespace zephyn::shell
