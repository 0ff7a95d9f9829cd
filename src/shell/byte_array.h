// Bytes as pages send and receive them: JSON arrays of numbers 0-255.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace zephyn::shell {

// The bytes of an array of whole numbers 0-255; nullopt for anything else.
std::optional<std::vector<std::uint8_t>> bytes_from_json(const nlohmann::json& value);

// The array's text written straight from the bytes: a tree of one value per byte would take
// seconds and many times the bytes' size for an image or a file of some megabytes.
std::vector<std::uint8_t> byte_array_text(std::string_view bytes);
inline std::vector<std::uint8_t> byte_array_text(const std::vector<std::uint8_t>& bytes) {
  return byte_array_text(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace zephyn::shell
