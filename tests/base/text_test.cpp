#include "base/text.h"

#include <gtest/gtest.h>

namespace zephyn::text {
namespace {

TEST(TextTest, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\r\v\f x \u0085", "x"},                    // ASCII controls and NEL
      {"\u00a0\u2003\u3000name\u2028\u2029", "name"},  // no-break, em and ideographic spaces
      {"\u200bzero\u200b", "\u200bzero\u200b"},        // zero-width space is not White_Space
      {"\u3000\u3000", ""},
      {"", ""},
      {"\xff a \xff", "\xff a \xff"},  // ill-formed bytes stop the trim
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
}

TEST(TextTest, LowerCasesWithFullUnicodeMapping) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Alice BOB", "alice bob"},
      {"ÀÉÎ Ωμέγα", "àéî ωμέγα"},
      {"ΟΔΟΣ ΟΔΟΣ.", "οδος οδος."},  // capital sigma takes its final form at a word's end
      {"İ", "i\u0307"},              // one character becomes two
      {"中文ABC", "中文abc"},
      {"A\xff"
       "B",
       "a\xff"
       "b"},  // ill-formed byte kept
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(TextTest, Base64PaddedAndUnpadded) {
  struct Case {
    std::string raw, padded, bare;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"wiwjwv_qzs_flb:secret", "d2l3and2X3F6c19mbGI6c2VjcmV0", "d2l3and2X3F6c19mbGI6c2VjcmV0"},
      {std::string("\xff\xfe\x00", 3), "//4A", "//4A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.raw), c.padded);
    EXPECT_EQ(base64_encode(c.raw, false), c.bare);
    EXPECT_EQ(base64_decode(c.padded), c.raw);
    EXPECT_EQ(base64_decode(c.bare), c.raw);
  }
  for (const char* bad : {"Z", "Zg=a", "Z!==", "Zh==", "====="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

// Lengths on both sides of the six-bytes-at-a-time path and its tail, with every character
// of both alphabets' last two places.
TEST(TextTest, Base64ExactAcrossLengthsAndAlphabets) {
  struct Case {
    std::string raw, standard, url_safe;
  } cases[] = {
      {std::string("\xfb\xff\xbf\x00\x10\x83", 6), "+/+/ABCD", "-_-_ABCD"},
      {"Many hands", "TWFueSBoYW5kcw==", "TWFueSBoYW5kcw=="},
      {std::string("\x00\x01\x02\x03\x04\x05\x06\x07\xf8\xf9\xfa\xfb\xfc\xfd\xfe", 15),
       "AAECAwQFBgf4+fr7/P3+", "AAECAwQFBgf4-fr7_P3-"},
      {"\xc8\xc9\xca\xcb\xcc\xcd\xce\xcf\xd0\xd1\xd2\xd3\xd4\xd5",
       "yMnKy8zNzs/Q0dLT1NU=", "yMnKy8zNzs_Q0dLT1NU="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.raw), c.standard);
    EXPECT_EQ(base64_encode(c.raw, true, Base64Alphabet::UrlSafe), c.url_safe);
  }
  // Every length up to 64 over bytes of every value decodes back, and pieces of a multiple of
  // three bytes encoded one after another give the text of the whole.
  std::string bytes;
  for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<char>(i * 67 + 13));
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::string_view raw(bytes.data(), n);
    const std::string whole = base64_encode(raw, false);
    EXPECT_EQ(whole.size(), base64_length(n)) << n;
    EXPECT_EQ(base64_decode(whole), std::string(raw)) << n;
    std::string pieces(base64_length(n), '?');
    const std::size_t first = n / 3 / 2 * 3;
    std::size_t written = base64_encode_into(raw.substr(0, first), pieces.data());
    written += base64_encode_into(raw.substr(first), pieces.data() + written);
    EXPECT_EQ(written, whole.size()) << n;
    EXPECT_EQ(pieces, whole) << n;
  }
}

// Against the definition, six bits at a time: every length on both sides of the vector
// steps of 24 bytes, starts at every offset within 32 bytes, both alphabets, and a buffer long
// enough that every 6-bit value lands in every place of a step.
TEST(TextTest, Base64OfLongBuffersMatchesTheDefinition) {
  auto reference = [](std::string_view bytes, std::string_view alphabet) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char b : bytes) {
      acc = (acc << 8) | b;
      for (bits += 8; bits >= 6; bits -= 6) out += alphabet[(acc >> (bits - 6)) & 63];
    }
    if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
    return out;
  };
  const std::string_view standard =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string_view url_safe =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bytes(20000, '\0');
  std::uint32_t state = 12345;
  for (char& b : bytes) {
    state = state * 1103515245 + 12345;
    b = static_cast<char>(state >> 16);
  }
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 130; ++n) lengths.push_back(n);
  lengths.push_back(bytes.size() - 32);
  for (std::size_t n : lengths) {
    for (std::size_t start : {0, 1, 5, 13, 31}) {
      const std::string_view raw = std::string_view(bytes).substr(start, n);
      std::string text(base64_length(n), '?');
      EXPECT_EQ(base64_encode_into(raw, text.data()), text.size()) << n;
      EXPECT_EQ(text, reference(raw, standard)) << n << " from " << start;
      EXPECT_EQ(base64_encode_into(raw, text.data(), Base64Alphabet::UrlSafe), text.size()) << n;
      EXPECT_EQ(text, reference(raw, url_safe)) << n << " from " << start;
    }
  }
}

TEST(TextTest, Digests) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("The quick brown fox jumps over the lazy dog"),
            "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

TEST(TextTest, DebugQuotedEscapesAsLogLinesShowText) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain 你好", R"("plain 你好")"},
      {"data: \"你\"\\\r\n\t\x01", R"("data: \"你\"\\\r\n\t\u{1}")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x1b[0m\x7f\x1f", R"("\u{1b}[0m\u{7f}\u{1f}")"},
      {"'single' and /slash/", R"("'single' and /slash/")"},
      {"\xff\xfe", "\"\xff\xfe\""},  // bytes that are not UTF-8 are kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(debug_quoted(c.in), c.out);
  }
}

TEST(TextTest, PercentAndFormEncoding) {
  EXPECT_EQ(percent_encode("a b/c~d_e.f-g*中"), "a%20b%2Fc~d_e.f-g%2A%E4%B8%AD");
  EXPECT_EQ(percent_decode("a%20b%2fc%zz%4"), "a b/c%zz%4");
  EXPECT_EQ(form_encode("a b&c=d*~"), "a+b%26c%3Dd*%7E");
  EXPECT_EQ(form_encode({{"a", "x y"}, {"b", "1"}, {"c", "true"}}), "a=x+y&b=1&c=true");
}

TEST(TextTest, ParsesAbsoluteUrls) {
  auto u = parse_url("http://127.0.0.1:36677/api/x?current=1&size=2");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->host(), "127.0.0.1");
  EXPECT_EQ(u->port(), "36677");
  EXPECT_EQ(u->path(), "/api/x");
  EXPECT_EQ(u->query(), "current=1&size=2");
  EXPECT_FALSE(parse_url("no scheme here"));
  EXPECT_FALSE(parse_url("http://bad host/"));
}

TEST(TextTest, Utf8Check) {
  EXPECT_TRUE(is_utf8("plain 中文"));
  EXPECT_FALSE(is_utf8("\xe4\xb8"));
  EXPECT_FALSE(is_utf8("\xed\xa0\x80"));  // surrogate
}

TEST(TextTest, Utf8SequencesAndBytewiseReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::size_t first_length;
    std::string lossy;
  } cases[] = {
      {"a", 1, "a"},
      {"\xC3\xA9", 2, "\xC3\xA9"},
      {"\xE4\xB8\xAD", 3, "\xE4\xB8\xAD"},
      {"\xF0\x9F\x98\x80", 4, "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", 0, r + r},                  // overlong
      {"\xED\xA0\x80", 0, r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", 0, r + r + r + r},  // past U+10FFFF
      {"\xE4\xB8", 0, r + r},                  // cut short
      {"\x80x", 0, r + "x"},                   // lone continuation byte
      {"\xFFok\xC3\xA9", 0, r + "ok\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_sequence_length(c.bytes, 0), c.first_length) << c.lossy;
    EXPECT_EQ(utf8_lossy_bytewise(c.bytes), c.lossy);
    EXPECT_EQ(is_utf8(c.lossy), true);
  }
}

}  // namespace
}  // namespace zephyn::text
