/*
 * Builds the 44-byte header of a 16-bit PCM WAV file, with every number written little-endian by
 * put_le.
 */
#include "base/wav.h"

namespace zephyn {
namespace {

void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string wav_header(std::uint32_t rate, std::uint16_t channels, std::uint32_t data_bytes) {
  std::string h;
  h += "RIFF";
  put_le(h, 36 + data_bytes, 4);
  h += "WAVEfmt ";
  put_le(h, 16, 4);
  put_le(h, 1, 2);  // PCM
  put_le(h, channels, 2);
  put_le(h, rate, 4);
  // The byte rate counts two bytes per sample per channel, so 16000 Hz stereo gives 64000.
  put_le(h, rate * channels * 2, 4);
  put_le(h, channels * 2u, 2);
  put_le(h, 16, 2);
  h += "data";
  put_le(h, data_bytes, 4);
  return h;
}

}  // namespace zephyn
