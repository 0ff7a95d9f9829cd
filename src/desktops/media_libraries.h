// The libraries behind thumbnails, sound and screen capture are opened at their first use, not
// at start: FFmpeg's alone brings in over a hundred shared objects. The entry points the media
// code calls are defined by the program and forward to the opened libraries (see
// base/dynamic_library.h). Each step asks for its libraries first and fails with its own text,
// naming the library, when one cannot be used; the forwarders themselves then answer as the
// library does on a failure, never by a crash.
#pragma once

#include <string>

#include "base/result.h"

namespace zephyn::desktops {

// Each opens its libraries once, at the first call.
Result<void, std::string> load_video_decoding();  // libavutil, libavcodec, libavformat, libswscale
Result<void, std::string>
load_audio_decoding();  // libavutil, libavcodec, libavformat, libswresample
Result<void, std::string> load_jpeg_encoding();  // libturbojpeg
Result<void, std::string> load_sound_system();   // libasound
Result<void, std::string> load_x11_client();     // libX11, libXext, libXrandr

}  // namespace zephyn::desktops
