// libturbojpeg's entry points, forwarded to the library opened at the first thumbnail.
#include <turbojpeg.h>

#include "base/dynamic_library.h"
#include "desktops/media_libraries.h"

namespace zephyn::desktops {
namespace {

// clang-format off
#define TURBOJPEG_ENTRY_POINTS(X)                                           \
  X(tjCompress2) X(tjDestroy) X(tjFree) X(tjGetErrorStr2) X(tjInitCompress)
// clang-format on

struct TurboJpeg {
  // Each name in TURBOJPEG_ENTRY_POINTS becomes a member through ZEPHYN_ENTRY_POINT.
  TURBOJPEG_ENTRY_POINTS(ZEPHYN_ENTRY_POINT)
};

// The function-local static opens the library once, at the first call, with initialization that
// C++ makes thread-safe. The result, failure included, lasts for the process, so a missing library
// is not looked for again.
const LibraryApi<TurboJpeg>& turbojpeg() {
  static const auto api = load_library<TurboJpeg>(
      "libturbojpeg.so.0",
      [](auto& library, auto& api) { TURBOJPEG_ENTRY_POINTS(ZEPHYN_BIND_ENTRY_POINT) });
  return api;
}

}  // namespace

// The error is the text stored when the library could not be loaded.
Result<void, std::string> load_jpeg_encoding() {
  if (!turbojpeg().loaded()) return Err(turbojpeg().error);
  return {};
}

}  // namespace zephyn::desktops

using zephyn::desktops::turbojpeg;

ZEPHYN_FORWARDER int tjCompress2(tjhandle handle, const unsigned char* src, int width, int pitch,
                                 int height, int pixel_format, unsigned char** jpeg,
                                 unsigned long* jpeg_size, int subsampling, int quality,
                                 int flags) {
  // Without the library the forwarders return libturbojpeg's own failure values (-1, or nullptr
  // from tjInitCompress) and tjFree does nothing, so callers take their usual error paths.
  return turbojpeg().loaded()
             ? turbojpeg().tjCompress2(handle, src, width, pitch, height, pixel_format, jpeg,
                                       jpeg_size, subsampling, quality, flags)
             : -1;
}
ZEPHYN_FORWARDER int tjDestroy(tjhandle handle) {
  return turbojpeg().loaded() ? turbojpeg().tjDestroy(handle) : -1;
}
ZEPHYN_FORWARDER void tjFree(unsigned char* buffer) {
  if (turbojpeg().loaded()) turbojpeg().tjFree(buffer);
}
// Without the library, its error text is why it could not be loaded.
ZEPHYN_FORWARDER char* tjGetErrorStr2(tjhandle handle) {
  return turbojpeg().loaded() ? turbojpeg().tjGetErrorStr2(handle)
                              : const_cast<char*>(turbojpeg().error.c_str());
}
ZEPHYN_FORWARDER tjhandle tjInitCompress(void) {
  return turbojpeg().loaded() ? turbojpeg().tjInitCompress() : nullptr;
}
