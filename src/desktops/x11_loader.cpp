// Whether the X client libraries can be used. In a program that links their forwarders
// (x11.entry_points, xext.entry_points, xrandr.entry_points) they are opened here, at the first
// screen capture; in one that links them, they already are.
#include "base/dynamic_library.h"
#include "desktops/media_libraries.h"

ZEPHYN_FORWARDED_LIBRARY(x11)
ZEPHYN_FORWARDED_LIBRARY(xext)
ZEPHYN_FORWARDED_LIBRARY(xrandr)

namespace zephyn::desktops {

AppResult<> load_x11_client() {
  using Loader = const char* (*)();
  for (Loader load :
       {&zephyn_forward_load_x11, &zephyn_forward_load_xext, &zephyn_forward_load_xrandr}) {
    if (auto ready = forwarded_library_status(load); !ready) {
      return fail(AppError::Kind::Unavailable, std::move(ready.error()));
    }
  }
  return {};
}

}  // namespace zephyn::desktops
