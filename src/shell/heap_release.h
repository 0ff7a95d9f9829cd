// Giving memory back to the system after a large answer has gone to a page.
#pragma once

#include <cstddef>

namespace zephyn::shell {

// Set once at start-up: blocks of a megabyte and more are mapped on their own and unmapped
// when freed. By default the allocator raises that bound after each large block it frees, so
// that the next large reply lands on a thread's heap, whose top no trim gives back.
void return_large_blocks_to_the_system();

// Called by a back end once it has sent a reply of `bytes` bytes and let go of it: after a
// large one, the freed heap goes back to the system instead of staying resident.
void release_heap_after_sending(std::size_t bytes);

// Called once start-up is over (windows built, pages served, data loaded): what it allocated
// and freed on the way goes back to the system rather than staying resident for the whole run.
void release_heap_after_start_up();

}  // namespace zephyn::shell
