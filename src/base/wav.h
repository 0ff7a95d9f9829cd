// The 44-byte header of a 16-bit PCM WAV file, written before the samples and again (with the
// sizes) once they are known.
#pragma once

#include <cstdint>
#include <string>

namespace zephyn {

std::string wav_header(std::uint32_t rate, std::uint16_t channels, std::uint32_t data_bytes);

}  // namespace zephyn
