// Bytes as pages send and receive them: JSON arrays of numbers 0-255, written straight into
// text (a tree of one value per byte would take seconds and many times the bytes' size for an
// image or a 1 MiB chunk), or, for a reply, the bytes themselves (byte_reply_of).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephyn::shell {

// The bytes of an array of whole numbers 0-255; nullopt for anything else.
std::optional<std::vector<std::uint8_t>> bytes_from_json(const nlohmann::json& value);

// The bytes as the characters a file or socket write takes.
inline std::string_view as_chars(const std::vector<std::uint8_t>& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// "[b0,b1,...]", with `tail` (values 0-255 too) after the bytes: the end flag of a body
// chunk, the count of a file read.
std::vector<std::uint8_t> byte_array_text(std::string_view bytes,
                                          std::initializer_list<std::uint8_t> tail = {});
inline std::vector<std::uint8_t> byte_array_text(const std::vector<std::uint8_t>& bytes) {
  return byte_array_text(as_chars(bytes));
}

// A reply of `bytes` followed by `tail`, which a back end hands to the page as bytes (see
// byte_reply() in shell/ipc.h).
nlohmann::json byte_reply_of(std::string_view bytes, std::initializer_list<std::uint8_t> tail = {});

// The same appended to `out`.
void append_byte_array(std::string& out, std::string_view bytes);

// The length of byte_array_text(bytes) without the tail.
std::size_t byte_array_text_size(std::string_view bytes);

}  // namespace zephyn::shell
