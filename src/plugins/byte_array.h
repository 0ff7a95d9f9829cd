// Bytes as the page receives them: a JSON array of numbers, written straight into text. A
// tree of values for a 1 MiB chunk would be a million nodes; this is one pass over the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zephyn::plugins {

// "[b0,b1,...]", with `tail` (values 0-255 too) after the bytes: the end flag of a body
// chunk, the count of a file read.
std::vector<std::uint8_t> byte_array_text(std::string_view bytes,
                                          std::initializer_list<std::uint8_t> tail = {});

// The same appended to `out`.
void append_byte_array(std::string& out, std::string_view bytes);

// The length of byte_array_text(bytes) without the tail.
std::size_t byte_array_text_size(std::string_view bytes);

}  // namespace zephyn::plugins
