// A small video the media helper is warmed up with before the first real job.
#pragma once

#include <span>

namespace zephyn::media_ipc {

std::span<const unsigned char> warm_up_clip();

}  // namespace zephyn::media_ipc
