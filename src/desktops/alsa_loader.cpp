// Whether ALSA can be used: opened here, at the first sound played on the system's output, in
// a program that links its forwarders (alsa.entry_points); already there in one that links it.
#include "base/dynamic_library.h"
#include "desktops/media_libraries.h"

ZEPHYN_FORWARDED_LIBRARY(alsa)

namespace zephyn::desktops {

AppResult<> load_sound_system() {
  auto ready = forwarded_library_status(&zephyn_forward_load_alsa);
  if (!ready) return fail(AppError::Kind::Unavailable, std::move(ready.error()));
  return {};
}

}  // namespace zephyn::desktops
