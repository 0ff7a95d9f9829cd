/*
 * Text helpers on byte strings: Unicode whitespace trimming and lower-casing through ICU, UTF-8
 * checking and lossy repair, Base64, digests and hex, percent and form encoding, URL parsing, and
 * charset decoding. Input is treated as UTF-8, and ill-formed bytes are handled explicitly:
 * trimming stops at them, to_lower copies them unchanged, and utf8_lossy_bytewise replaces each
 * with U+FFFD. Base64 encoding takes the widest path the remaining input allows: an AVX2 step on
 * x86-64 while 28 bytes remain, then an eight-byte table step, then three-byte groups, then a
 * final partial group. Decoding accepts only the standard alphabet. charset_of_content_type
 * extracts the charset name that decode_charset takes.
 */
#include "base/text.h"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <bit>
#include <boost/url/parse.hpp>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zephyn::text {
namespace {

// Decodes the code point before byte `end`; returns its start or npos when not UTF-8.
std::size_t prev_white_space(std::string_view s, std::size_t end) {
  // U8_PREV moves i back to the start of the code point that ends at end. It sets c negative for
  // an ill-formed sequence, which counts as not whitespace and stops trimming.
  std::int32_t i = static_cast<std::int32_t>(end);
  UChar32 c;
  U8_PREV(reinterpret_cast<const std::uint8_t*>(s.data()), 0, i, c);
  if (c < 0 || !u_isUWhiteSpace(c)) return std::string_view::npos;
  return static_cast<std::size_t>(i);
}

}  // namespace

// Trimming stops at the first code point that is not Unicode whitespace or not valid UTF-8. A
// leading no-break space (C2 A0) goes like a plain space.
std::string_view trim_start(std::string_view s) {
  std::int32_t i = 0;
  const auto len = static_cast<std::int32_t>(s.size());
  while (i < len) {
    std::int32_t next = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), next, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = next;
  }
  return s.substr(static_cast<std::size_t>(i));
}

// The walk goes backwards one whole code point at a time, so a multi-byte whitespace character is
// removed entirely.
std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t start = prev_white_space(s, end);
    if (start == std::string_view::npos) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string to_lower(std::string_view s) {
  bool ascii = true;
  // The whole string is scanned first; only input that is all ASCII takes the byte-wise path.
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // Lower-case each well-formed stretch through UTF-16; ill-formed bytes pass through.
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  // Each pass lower-cases the longest well-formed run starting at pos, then copies one byte of the
  // ill-formed sequence that ended it. For example, "Ab", 0xFF, "C" gives "ab", the 0xFF byte,
  // then "c".
  while (pos < s.size()) {
    std::size_t end = pos;
    const auto len = static_cast<std::int32_t>(s.size());
    while (end < s.size()) {
      std::int32_t i = static_cast<std::int32_t>(end);
      UChar32 c;
      U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, len, c);
      if (c < 0) break;
      end = static_cast<std::size_t>(i);
    }
    if (end > pos) {
      UErrorCode err = U_ZERO_ERROR;
      std::int32_t n16 = 0;
      const auto piece = s.substr(pos, end - pos);
      // One UTF-16 unit per input byte is enough: a one-byte code point needs one unit and a
      // four-byte one needs two.
      std::u16string src(piece.size(), u'\0');
      u_strFromUTF8(reinterpret_cast<UChar*>(src.data()), static_cast<std::int32_t>(src.size()),
                    &n16, piece.data(), static_cast<std::int32_t>(piece.size()), &err);
      src.resize(static_cast<std::size_t>(n16));
      // Lower-casing can lengthen text, so there is room for three units per unit in, and later
      // three UTF-8 bytes per unit.
      std::u16string low(src.size() * 3 + 4, u'\0');
      err = U_ZERO_ERROR;
      std::int32_t nlow =
          u_strToLower(reinterpret_cast<UChar*>(low.data()), static_cast<std::int32_t>(low.size()),
                       reinterpret_cast<const UChar*>(src.data()), n16, "", &err);
      low.resize(static_cast<std::size_t>(nlow));
      std::string utf8(low.size() * 3 + 4, '\0');
      std::int32_t n8 = 0;
      err = U_ZERO_ERROR;
      u_strToUTF8(utf8.data(), static_cast<std::int32_t>(utf8.size()), &n8,
                  reinterpret_cast<const UChar*>(low.data()), nlow, &err);
      out.append(utf8.data(), static_cast<std::size_t>(n8));
      pos = end;
    }
    // This copies the byte that stopped the run. After a converted run end equals pos as well, so
    // that byte is copied in the same pass.
    if (pos < s.size() && end == pos) out.push_back(s[pos++]);
  }
  return out;
}

// Bytes from 0x80 up pass through unescaped, so UTF-8 text stays readable.
std::string debug_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// For cp 0xE9, 0xC0 | 3 and 0x80 | 0x29 give the two bytes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_utf8(std::string_view s) {
  const auto len = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, len, c);
    if (c < 0) return false;
  }
  return true;
}

// Precondition: i < s.size(). Returns 0 for a byte that cannot start a shortest-form sequence,
// such as a continuation byte, C0, C1 or F5 and up, and also when the following bytes run short or
// fall outside their range.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  // Only the second byte has narrower bounds. E0 80 80 is refused because after E0 the second byte
  // must be at least A0.
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

// Each byte that starts no valid sequence becomes U+FFFD, and the scan resumes at the next byte.
// "A", E2 82, "Z" gives "A", two U+FFFD, "Z": E2 fails because 'Z' is out of range, then 82 is a
// lone continuation byte.
std::string utf8_lossy_bytewise(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (const std::size_t len = utf8_sequence_length(bytes, i)) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

namespace {

constexpr std::string_view kBase64Standard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64UrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Both characters of every 12-bit value: one lookup per two output characters (8 KiB, which
// stays in the first-level cache while a large buffer is encoded).
struct Base64Pairs {
  // Entry 0x041 holds "BB": 0x041 >> 6 and 0x041 & 63 are both 1. Both tables are built at compile
  // time.
  std::array<char, 2 * 4096> pairs{};
  constexpr explicit Base64Pairs(std::string_view alphabet) {
    for (std::size_t i = 0; i < 4096; ++i) {
      pairs[2 * i] = alphabet[i >> 6];
      pairs[2 * i + 1] = alphabet[i & 63];
    }
  }
};
constexpr Base64Pairs kPairsStandard(kBase64Standard);
constexpr Base64Pairs kPairsUrlSafe(kBase64UrlSafe);

// Reading big-endian puts the first input byte in the top bits, where the shifts in
// base64_encode_into take their twelve-bit slices.
std::uint64_t load_big_endian_64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

#if defined(__x86_64__)
// 24 bytes in, 32 characters out per step with AVX2, while 28 bytes remain readable (the step
// reads 16 bytes at offset 12); returns the bytes it took, a multiple of three. A screen's
// Base64 is tens of megabytes: the table above takes about four times as long.
__attribute__((target("avx2"))) std::size_t base64_encode_avx2(const unsigned char* in,
                                                               std::size_t size, char* out,
                                                               bool url) {
  // Each 32-bit word gets the bytes b1 b0 b2 b1 of one three-byte group, so that two 16-bit
  // multiplies move its four 6-bit values into the word's four bytes.
  const __m256i groups = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // What to add to a 6-bit value to get its letter, by the class the steps below give it:
  // 0 for 26..51, 1..10 for 52..61, 11 for 62, 12 for 63, 13 for 0..25.
  const char plus = url ? '-' : '+', slash = url ? '_' : '/';
  const __m256i offsets = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, static_cast<char>(plus - 62), static_cast<char>(slash - 63), 'A', 0, 0,
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, static_cast<char>(plus - 62), static_cast<char>(slash - 63), 'A', 0, 0);
  std::size_t taken = 0;
  // Each step reads bytes taken through taken + 27 but consumes 24. The 28-byte condition keeps
  // the second load inside the input.
  for (; size - taken >= 28; taken += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + taken));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + taken + 12));
    const __m256i v =
        _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), groups);
    // The masks keep two 6-bit fields per 16-bit lane, and the multiplies act as per-lane shifts.
    // After the OR, each byte holds one value from 0 to 63, in output order.
    const __m256i high = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                            _mm256_set1_epi32(0x04000040));
    const __m256i low = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                           _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(high, low);
    // Saturated subtraction gives 0 for values up to 51 and 1 to 12 for 52 to 63. Values below 26
    // are 0 at this point and get 13 ORed in, so each class indexes its offset.
    __m256i kind = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
    kind = _mm256_or_si256(kind, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    // The byte shuffle works within each 128-bit half, which is why offsets and groups repeat
    // their 16 entries in both halves.
    const __m256i letters = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, kind), values);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), letters);
  }
  return taken;
}

bool has_avx2() {
  // The CPU is asked only once; the static keeps the answer.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

std::size_t base64_encode_into(std::string_view bytes, char* out, Base64Alphabet alphabet) {
  const bool url = alphabet == Base64Alphabet::UrlSafe;
  const char* pairs = url ? kPairsUrlSafe.pairs.data() : kPairsStandard.pairs.data();
  const std::string_view letters = url ? kBase64UrlSafe : kBase64Standard;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  char* const start = out;
#if defined(__x86_64__)
  if (left >= 28 && has_avx2()) {
    const std::size_t taken = base64_encode_avx2(in, left, out, url);
    in += taken;
    left -= taken;
    // Every three bytes taken become four characters: 48 bytes taken means 64 written.
    out += taken / 3 * 4;
  }
#endif
  // Six bytes per step through an eight-byte load, while eight bytes remain readable.
  while (left >= 8) {
    const std::uint64_t v = load_big_endian_64(in);
    // The top 48 bits of the load are the six bytes consumed, read twelve bits at a time. The low
    // 16 bits belong to the next step.
    std::memcpy(out, pairs + 2 * ((v >> 52) & 0xfff), 2);
    std::memcpy(out + 2, pairs + 2 * ((v >> 40) & 0xfff), 2);
    std::memcpy(out + 4, pairs + 2 * ((v >> 28) & 0xfff), 2);
    std::memcpy(out + 6, pairs + 2 * ((v >> 16) & 0xfff), 2);
    in += 6;
    left -= 6;
    out += 8;
  }
  for (; left >= 3; in += 3, left -= 3, out += 4) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, pairs + 2 * (v >> 12), 2);
    std::memcpy(out + 2, pairs + 2 * (v & 0xfff), 2);
  }
  // A last one or two bytes give two or three characters, without padding. One byte 'M' (0x4D)
  // gives v = 0x4D0000, and the indexes 19 and 16 give "TQ".
  if (left > 0) {
    const std::uint32_t v =
        (std::uint32_t{in[0]} << 16) | (left == 2 ? std::uint32_t{in[1]} << 8 : 0u);
    *out++ = letters[v >> 18];
    *out++ = letters[(v >> 12) & 63];
    if (left == 2) *out++ = letters[(v >> 6) & 63];
  }
  // The return value is the number of characters written.
  return static_cast<std::size_t>(out - start);
}

std::string base64_encode(std::string_view bytes, bool padded, Base64Alphabet alphabet) {
  const std::size_t bare = base64_length(bytes.size());
  // The string starts as all '=', so any position base64_encode_into does not write keeps '='.
  // With padding, the length rounds up to a multiple of four: 6 becomes 8.
  std::string out(padded ? (bare + 3) / 4 * 4 : bare, '=');
  base64_encode_into(bytes, out.data(), alphabet);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Only the standard alphabet is decoded; '-' and '_' make the whole input fail.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Padding is stripped only from a length that is a multiple of four, and at most two '=' go.
  // Unpadded input such as "QQ" decodes as well.
  if (text.size() % 4 == 0 && !text.empty()) {
    std::size_t pad = 0;
    while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  // A single character after full groups carries six bits, less than one byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    // acc is unsigned, so older bits shift out harmlessly; only the lowest bits (at most 14) are
    // ever read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // leftover bits must be zero, so each text has one decoding
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

namespace {
// N is the digest size of md: 16 for MD5, 32 for SHA-256.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::string_view bytes) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr);
  return out;
}
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
}  // namespace

std::array<std::uint8_t, 16> md5(std::string_view bytes) { return digest<16>(EVP_md5(), bytes); }
std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  return digest<32>(EVP_sha256(), bytes);
}

// Each byte becomes two lowercase digits, high nibble first: 0x3A gives "3a".
std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
  }
  return out;
}

std::string md5_hex(std::string_view bytes) { return hex(md5(bytes)); }
std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

namespace {
bool is_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
void escape(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexUpper[c >> 4]);
  out.push_back(kHexUpper[c & 15]);
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Only letters, digits and - . _ ~ are kept. Every other byte, including each byte of a multi-byte
// UTF-8 character, becomes %XX in uppercase hex: space gives %20 and "é" gives %C3%A9.
std::string percent_encode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out.push_back(ch);
    else
      escape(out, c);
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape is decoded only when two hex digits follow. "%G1" and a trailing "%4" stay
    // literal, and '+' is not turned into a space.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// This differs from percent_encode: '*' is kept, '~' is escaped, and space becomes '+'.
std::string form_encode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
      out.push_back(ch);
    else if (c == ' ')
      out.push_back('+');
    else
      escape(out, c);
  }
  return out;
}

// Pairs are joined in the given order and duplicates are kept; an empty list gives an empty
// string.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_encode(k);
    out.push_back('=');
    out += form_encode(v);
  }
  return out;
}

Result<boost::urls::url, std::string> parse_url(std::string_view s) {
  // Only absolute URIs, with a scheme, are accepted. The error text is the library's message.
  auto r = boost::urls::parse_absolute_uri(s);
  if (!r) return Err(r.error().message());
  return boost::urls::url(*r);
}

std::string decode_charset(std::string_view bytes, std::string_view charset) {
  std::string name(charset);
  const auto lower = to_lower(name);
  // An empty name or any spelling of UTF-8 skips ICU and only repairs ill-formed bytes.
  if (name.empty() || lower == "utf-8" || lower == "utf8") return utf8_lossy_bytewise(bytes);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* from = ucnv_open(name.c_str(), &status);
  // An unknown charset falls back to reading the bytes as UTF-8.
  if (U_FAILURE(status) || from == nullptr) return utf8_lossy_bytewise(bytes);
  // Worst case: every byte becomes one UTF-16 unit, every unit three UTF-8 bytes.
  std::u16string units(bytes.size() + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t n = ucnv_toUChars(from, units.data(), static_cast<int32_t>(units.size()),
                                  bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  ucnv_close(from);
  if (U_FAILURE(status)) return utf8_lossy_bytewise(bytes);
  std::string out(static_cast<std::size_t>(n) * 3 + 1, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  // Any UTF-16 unit that cannot be encoded, such as an unpaired surrogate, becomes U+FFFD.
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, units.data(), n,
                     0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return utf8_lossy_bytewise(bytes);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Each ';'-separated parameter is checked for a case-insensitive "charset" name, and its value is
// returned with one pair of surrounding quotes removed. 'text/html; Charset = "utf-8"' gives
// utf-8, and a header with no charset gives "".
std::string charset_of_content_type(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view param = content_type.substr(pos + 1);
    const std::size_t next = param.find(';');
    if (next != std::string_view::npos) param = param.substr(0, next);
    param = trim(param);
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && to_lower(trim(param.substr(0, eq))) == "charset") {
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    // next counts from param, which starts at pos + 1, so pos + 1 + next is the following ';' in
    // content_type.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

}  // namespace zephyn::text
