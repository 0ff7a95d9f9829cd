// Text helpers: Unicode trimming and lower-casing (ICU), Base64, digests (OpenSSL),
// percent and form encoding, URL parsing (Boost.URL).
#pragma once

#include <array>
#include <boost/url/url.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zephyn::text {

// Removes Unicode White_Space from both ends. Bytes that are not UTF-8 are never trimmed.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Full Unicode lower-case mapping (one character may become several; capital sigma takes
// its final form at the end of a word). Bytes that are not UTF-8 are kept as they are.
std::string to_lower(std::string_view s);

enum class Base64Alphabet {
  Standard,  // A-Z a-z 0-9 + /
  UrlSafe,   // A-Z a-z 0-9 - _ : safe inside a URL path or query
};
// `padded` adds "=" up to a multiple of four.
std::string base64_encode(std::string_view bytes, bool padded = true,
                          Base64Alphabet alphabet = Base64Alphabet::Standard);
// Characters of the unpadded Base64 of `size` bytes.
constexpr std::size_t base64_length(std::size_t size) {
  return size / 3 * 4 + (size % 3 ? size % 3 + 1 : 0);
}
// Writes the unpadded Base64 of `bytes` to `out` (base64_length(bytes.size()) characters) and
// returns the count. Pieces whose sizes are multiples of three, written one after another,
// make the Base64 of the whole.
std::size_t base64_encode_into(std::string_view bytes, char* out,
                               Base64Alphabet alphabet = Base64Alphabet::Standard);
// Accepts standard alphabet text with or without padding; nullopt on anything else.
std::optional<std::string> base64_decode(std::string_view text);

std::array<std::uint8_t, 16> md5(std::string_view bytes);
std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string hex(std::string_view bytes);
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& digest) {
  return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), N));
}
std::string md5_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Every byte except A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percent_encode(std::string_view s);
// %XX sequences decoded; a malformed sequence is kept as it stands.
std::string percent_decode(std::string_view s);

// application/x-www-form-urlencoded: space as "+", A-Z a-z 0-9 * - . _ kept, the rest %XX.
std::string form_encode(std::string_view s);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// An absolute URL (scheme required); the failure text is Boost.URL's.
Result<boost::urls::url, std::string> parse_url(std::string_view s);

// `s` in double quotes as log lines show text: \" \\ \n \r \t \0 escaped, any other
// control byte and DEL as \u{hex}; every other byte kept as it is.
std::string debug_quoted(std::string_view s);

// Appends the code point `cp` (a scalar value, below 0x110000 and not a surrogate) as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view s);

// Length of the well-formed UTF-8 sequence starting at s[i] (1 for ASCII), or 0 when none
// starts there (overlong forms, surrogates and code points past U+10FFFF are not well formed).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// The bytes with every byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string utf8_lossy_bytewise(std::string_view bytes);

// Text in the named charset (an IANA name such as "ISO-8859-1" or "GBK") as UTF-8, with
// U+FFFD for what does not convert; UTF-8 (lossy) when the name is empty or unknown.
std::string decode_charset(std::string_view bytes, std::string_view charset);
// The charset parameter of a Content-Type value ("text/plain; charset=GBK" -> "GBK"),
// quotes removed; empty when there is none.
std::string charset_of_content_type(std::string_view content_type);

}  // namespace zephyn::text
