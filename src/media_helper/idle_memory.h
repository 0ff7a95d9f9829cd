// What an idle helper gives back until its next job: the heap its jobs freed, and the pages of
// its libraries' code and read-only data. Those stay in the page cache (the files are the
// same), so the next job finds them again at its first touch without reading the disk.
#pragma once

namespace zephyn::media_helper {

void release_idle_memory();

}  // namespace zephyn::media_helper
