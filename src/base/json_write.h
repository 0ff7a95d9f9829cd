// Compact JSON writing: the one text form every record and free-form value leaves the
// program in. Appends to a growing buffer; never throws and never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zephyn::json {

// A JSON string literal: quote and backslash escaped, \b \f \n \r \t, other control
// characters as \u00xx, everything else as its UTF-8 bytes. Bytes that are not valid
// UTF-8 become U+FFFD so the output always reads back.
void write_string(std::string& out, std::string_view text);
// The number of bytes write_string appends for `text`, found without writing them: a writer
// with a cap checks it before the text takes any room.
std::size_t string_size(std::string_view text);
// Writes what write_string appends into `out`, which has room for exactly string_size(text)
// bytes; returns the end of what was written. A buffer sized once holds the text once.
char* write_string(char* out, std::string_view text);
// Whether write_string writes `text` as it stands between its quotes: valid UTF-8 with no
// quote, backslash or control character. Stops at the first byte that is not so.
bool string_as_is(std::string_view text);

void write_int(std::string& out, std::int64_t value);
void write_uint(std::string& out, std::uint64_t value);

// Shortest text that reads back to the same double: "1.0", "2.5", "1e21", "1e-7",
// "0.30000000000000004". Non-finite values have no JSON form and are written as null.
void write_double(std::string& out, double value);

// A free-form value, compact, object members in byte order of their keys.
void write_value(std::string& out, const nlohmann::json& value);
std::string dump(const nlohmann::json& value);

}  // namespace zephyn::json
