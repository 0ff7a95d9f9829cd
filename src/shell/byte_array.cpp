/*
 * Converts bytes to and from JSON arrays of numbers. A table built at compile time holds each byte
 * value's decimal digits followed by a comma, with the digit count beside it. The writers work out
 * the exact text length first, then copy one whole four-char entry per byte and step past only its
 * digits and comma. At the end they back over the final comma and trim off the four spare bytes
 * that the last copy needed.
 */
#include "shell/byte_array.h"

#include <array>
#include <cstring>

#include "shell/ipc.h"

namespace zephyn::shell {

std::optional<std::vector<std::uint8_t>> bytes_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const auto& b : value) {
    // A value made in the program rather than parsed may hold a whole number as signed.
    if (!b.is_number_integer()) return std::nullopt;
    // A negative signed value would wrap to a huge number in the unsigned read below, so it is
    // refused first.
    if (!b.is_number_unsigned() && b.get<std::int64_t>() < 0) return std::nullopt;
    if (b.get<std::uint64_t>() > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  return out;
}

namespace {

// Each byte's digits and a comma in four bytes, and how many of them count.
struct Digits {
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> length{};
  constexpr Digits() {
    for (int b = 0; b < 256; ++b) {
      std::size_t n = 0;
      if (b >= 100) text[b][n++] = static_cast<char>('0' + b / 100);
      if (b >= 10) text[b][n++] = static_cast<char>('0' + b / 10 % 10);
      text[b][n++] = static_cast<char>('0' + b % 10);
      // The comma sits right after the digits and is not counted in length, so 7 is "7," with
      // length 1 and 255 is "255," with length 3.
      text[b][n] = ',';
      length[b] = static_cast<std::uint8_t>(n);
    }
  }
};
constexpr Digits kDigits;

std::size_t digits_size(std::string_view bytes) {
  std::size_t size = 0;
  for (const char c : bytes) size += kDigits.length[static_cast<unsigned char>(c)];
  return size;
}

// Writes "d,d,...,d," at `at` (four bytes of room past the end needed); returns the end.
char* write_digits(char* at, std::string_view bytes) {
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // The whole four-char entry is copied even for shorter values; the chars past the comma are
    // overwritten by the next value or cut off by the caller's final resize.
    std::memcpy(at, kDigits.text[b].data(), 4);
    at += kDigits.length[b] + 1;
  }
  return at;
}

}  // namespace

std::size_t byte_array_text_size(std::string_view bytes) {
  // One comma between values: bytes {1, 20} give 2 + 3 + 1 = 6, the length of "[1,20]".
  return 2 + digits_size(bytes) + (bytes.empty() ? 0 : bytes.size() - 1);
}

std::vector<std::uint8_t> byte_array_text(std::string_view bytes,
                                          std::initializer_list<std::uint8_t> tail) {
  // Counts a comma after every value, tail included; for bytes {5} and tail {1} that is 2 + 1 + 1
  // + 2 - 1 = 5, the length of "[5,1]".
  std::size_t size = 2 + digits_size(bytes) + bytes.size();
  for (const std::uint8_t b : tail) size += kDigits.length[b] + 1;
  if (bytes.size() + tail.size() > 0) --size;  // no comma after the last
  std::vector<std::uint8_t> out(size + 4);
  char* start = reinterpret_cast<char*>(out.data());
  char* at = start;
  *at++ = '[';
  at = write_digits(at, bytes);
  for (const std::uint8_t b : tail) {
    std::memcpy(at, kDigits.text[b].data(), 4);
    at += kDigits.length[b] + 1;
  }
  // With no values at all nothing was written after '[', and the result is "[]".
  if (at != start + 1) --at;  // over the last comma
  *at++ = ']';
  out.resize(static_cast<std::size_t>(at - start));
  return out;
}

nlohmann::json byte_reply_of(std::string_view bytes, std::initializer_list<std::uint8_t> tail) {
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size() + tail.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return byte_reply(std::move(out));
}

void append_byte_array(std::string& out, std::string_view bytes) {
  const std::size_t from = out.size();
  out.resize(from + 2 + digits_size(bytes) + bytes.size() + 4);
  char* start = out.data() + from;
  char* at = start;
  *at++ = '[';
  at = write_digits(at, bytes);
  if (!bytes.empty()) --at;
  *at++ = ']';
  out.resize(from + static_cast<std::size_t>(at - start));
}

}  // namespace zephyn::shell
