#include "shell/byte_array.h"

namespace zephyn::shell {

std::optional<std::vector<std::uint8_t>> bytes_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const auto& b : value) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  return out;
}

std::vector<std::uint8_t> byte_array_text(std::string_view bytes) {
  // Measured first, then written once into a buffer of exactly its size.
  std::size_t size = 2 + (bytes.empty() ? 0 : bytes.size() - 1);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    size += b >= 100 ? 3 : b >= 10 ? 2 : 1;
  }
  std::vector<std::uint8_t> out(size);
  std::size_t at = 0;
  out[at++] = '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out[at++] = ',';
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 100) out[at++] = static_cast<std::uint8_t>('0' + b / 100);
    if (b >= 10) out[at++] = static_cast<std::uint8_t>('0' + b / 10 % 10);
    out[at++] = static_cast<std::uint8_t>('0' + b % 10);
  }
  out[at] = ']';
  return out;
}

}  // namespace zephyn::shell
