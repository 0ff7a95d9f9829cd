// The libraries behind sound output and screen capture are opened at their first use, not at
// start. The entry points the code calls are defined by the program and forward to the opened
// libraries (see base/dynamic_library.h). Each step asks for its libraries first and fails
// with its own text, naming the library, when one cannot be used. Decoding media is not among
// them: it happens in the media helper (media_ipc/media_helper_client.h).
#pragma once

#include <string>

#include "base/error.h"

namespace zephyn::desktops {

// Each opens its libraries once, at the first call.
// A library that cannot be used is an Unavailable error naming it.
AppResult<> load_sound_system();  // libasound
AppResult<> load_x11_client();    // libX11, libXext, libXrandr

}  // namespace zephyn::desktops
