// ALSA's entry points, forwarded to libasound opened at the first sound played on the system's
// output.
#include <alsa/asoundlib.h>

#include <cerrno>

#include "base/dynamic_library.h"
#include "desktops/media_libraries.h"

namespace zephyn::desktops {
namespace {

// clang-format off
#define ALSA_ENTRY_POINTS(X)                                                                 \
  X(snd_device_name_free_hint) X(snd_device_name_get_hint) X(snd_device_name_hint)           \
  X(snd_lib_error_set_handler) X(snd_pcm_close) X(snd_pcm_drain) X(snd_pcm_drop)             \
  X(snd_pcm_open) X(snd_pcm_recover) X(snd_pcm_set_params) X(snd_pcm_writei) X(snd_strerror)
// clang-format on

struct Alsa {
  ALSA_ENTRY_POINTS(ZEPHYN_ENTRY_POINT)
};

const LibraryApi<Alsa>& alsa() {
  static const auto api = load_library<Alsa>("libasound.so.2", [](auto& library, auto& api) {
    ALSA_ENTRY_POINTS(ZEPHYN_BIND_ENTRY_POINT)
  });
  return api;
}

// ALSA's answer for a call it cannot make.
constexpr int kMissing = -ENOSYS;

}  // namespace

Result<void, std::string> load_sound_system() {
  if (!alsa().loaded()) return Err(alsa().error);
  return {};
}

}  // namespace zephyn::desktops

using zephyn::desktops::alsa;
using zephyn::desktops::kMissing;

ZEPHYN_FORWARDER int snd_device_name_free_hint(void** hints) {
  return alsa().loaded() ? alsa().snd_device_name_free_hint(hints) : kMissing;
}
ZEPHYN_FORWARDER char* snd_device_name_get_hint(const void* hint, const char* id) {
  return alsa().loaded() ? alsa().snd_device_name_get_hint(hint, id) : nullptr;
}
ZEPHYN_FORWARDER int snd_device_name_hint(int card, const char* iface, void*** hints) {
  return alsa().loaded() ? alsa().snd_device_name_hint(card, iface, hints) : kMissing;
}
ZEPHYN_FORWARDER int snd_lib_error_set_handler(snd_lib_error_handler_t handler) {
  return alsa().loaded() ? alsa().snd_lib_error_set_handler(handler) : kMissing;
}
ZEPHYN_FORWARDER int snd_pcm_close(snd_pcm_t* pcm) {
  return alsa().loaded() ? alsa().snd_pcm_close(pcm) : kMissing;
}
ZEPHYN_FORWARDER int snd_pcm_drain(snd_pcm_t* pcm) {
  return alsa().loaded() ? alsa().snd_pcm_drain(pcm) : kMissing;
}
ZEPHYN_FORWARDER int snd_pcm_drop(snd_pcm_t* pcm) {
  return alsa().loaded() ? alsa().snd_pcm_drop(pcm) : kMissing;
}
ZEPHYN_FORWARDER int snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream,
                                  int mode) {
  return alsa().loaded() ? alsa().snd_pcm_open(pcm, name, stream, mode) : kMissing;
}
ZEPHYN_FORWARDER int snd_pcm_recover(snd_pcm_t* pcm, int err, int silent) {
  return alsa().loaded() ? alsa().snd_pcm_recover(pcm, err, silent) : kMissing;
}
ZEPHYN_FORWARDER int snd_pcm_set_params(snd_pcm_t* pcm, snd_pcm_format_t format,
                                        snd_pcm_access_t access, unsigned int channels,
                                        unsigned int rate, int soft_resample,
                                        unsigned int latency) {
  return alsa().loaded() ? alsa().snd_pcm_set_params(pcm, format, access, channels, rate,
                                                     soft_resample, latency)
                         : kMissing;
}
ZEPHYN_FORWARDER snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer,
                                                  snd_pcm_uframes_t size) {
  return alsa().loaded() ? alsa().snd_pcm_writei(pcm, buffer, size) : kMissing;
}
// Without the library, every error's text is why it could not be loaded.
ZEPHYN_FORWARDER const char* snd_strerror(int errnum) {
  return alsa().loaded() ? alsa().snd_strerror(errnum) : alsa().error.c_str();
}
