// Reading JSON that comes from outside the program (parse_outside_json, declared in ipc.h).
//
// Request lines and page messages are read by a reader of our own that builds the value in
// one pass, with no token buffer, no per-value callback and no copy of a value once made.
// It takes only what it is sure of: text that is JSON, nested no deeper than the limit, with
// numbers it converts exactly as nlohmann does. Anything else (malformed text, a container
// past the limit, an integer out of range, a byte-order mark) goes to nlohmann's parser with
// the depth callback, whose answer is then the one given; so the result is always that one.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json_decode.h"
#include "base/text.h"
#include "shell/ipc.h"

namespace zephyn::shell {
namespace {

using nlohmann::json;

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The whole text as one value, or false when it is left to nlohmann's parser.
  bool read_document(json& out) {
    skip_space();
    if (!read_value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // `depth`: the containers already open around the value.
  bool read_value(json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return read_object(out, depth);
      case '[':
        return read_array(out, depth);
      case '"': {
        ++p_;
        out = json::string_t();
        return read_string_body(out.get_ref<json::string_t&>());
      }
      case 't':
        return read_literal("true", out, json(true));
      case 'f':
        return read_literal("false", out, json(false));
      case 'n':
        return read_literal("null", out, json(nullptr));
      default:
        return read_number(out);
    }
  }

  bool read_literal(std::string_view word, json& out, json value) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    out = std::move(value);
    return true;
  }

  bool read_object(json& out, int depth) {
    if (depth >= zephyn::json::kMaxDepth) return false;
    ++p_;
    out = json::object();
    auto& members = out.get_ref<json::object_t&>();
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string key;
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      ++p_;
      key.clear();
      if (!read_string_body(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      // A key given twice keeps its last value, as nlohmann's parser does.
      auto [it, added] = members.try_emplace(key);
      if (!added) it->second = nullptr;
      if (!read_value(it->second, depth + 1)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return true;
    }
  }

  bool read_array(json& out, int depth) {
    if (depth >= zephyn::json::kMaxDepth) return false;
    ++p_;
    out = json::array();
    auto& items = out.get_ref<json::array_t&>();
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      items.emplace_back();
      if (!read_value(items.back(), depth + 1)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return true;
    }
  }

  // Whether the eight bytes at `p` are all ASCII a string holds as they are (none below 0x20,
  // no quote, no backslash).
  static bool plain8(const char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const auto below = [](std::uint64_t v, unsigned n) { return (v - kOnes * n) & ~v & kHigh; };
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    return ((w & kHigh) | below(w, 0x20) | below(quote, 1) | below(backslash, 1)) == 0;
  }

  // After the opening quote: appends the string's characters to `out` and steps past the
  // closing quote.
  bool read_string_body(std::string& out) {
    const char* run = p_;  // start of the stretch copied as it is
    for (;;) {
      while (end_ - p_ >= 8 && plain8(p_)) p_ += 8;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        const std::size_t n = text::utf8_sequence_length(rest, 0);
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      if (c != '\\') {
        ++p_;
        continue;
      }
      out.append(run, p_);
      ++p_;
      if (!read_escape(out)) return false;
      run = p_;
    }
  }

  bool read_hex4(unsigned& value) {
    if (end_ - p_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      unsigned d;
      if (c >= '0' && c <= '9')
        d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<unsigned>(c - 'A' + 10);
      else
        return false;
      value = value * 16 + d;
    }
    return true;
  }

  // After the backslash.
  bool read_escape(std::string& out) {
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    unsigned code;
    if (!read_hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low half alone
    if (code >= 0xD800 && code <= 0xDBFF) {
      // A high half takes the low half that must follow it.
      unsigned low;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, code);
    return true;
  }

  static void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?: an integer becomes number_integer when
  // negative and number_unsigned otherwise, anything else a double, as nlohmann reads them.
  // An integer out of range (nlohmann makes it a double) and a double out of range are not
  // taken.
  bool read_number(json& out) {
    const char* start = p_;
    const char* q = p_;
    const bool negative = q != end_ && *q == '-';
    if (negative) ++q;
    if (q == end_ || !digit(*q)) return false;
    if (*q == '0') {
      ++q;
    } else {
      while (q != end_ && digit(*q)) ++q;
    }
    bool integer = true;
    if (q != end_ && *q == '.') {
      integer = false;
      ++q;
      if (q == end_ || !digit(*q)) return false;
      while (q != end_ && digit(*q)) ++q;
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
      integer = false;
      ++q;
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      if (q == end_ || !digit(*q)) return false;
      while (q != end_ && digit(*q)) ++q;
    }
    p_ = q;
    if (integer && negative) {
      std::int64_t v;
      const auto r = std::from_chars(start, q, v);
      if (r.ec != std::errc() || r.ptr != q) return false;
      out = v;
    } else if (integer) {
      std::uint64_t v;
      const auto r = std::from_chars(start, q, v);
      if (r.ec != std::errc() || r.ptr != q) return false;
      out = v;
    } else {
      double v;
      const auto r = std::from_chars(start, q, v);
      if (r.ec != std::errc() || r.ptr != q) return false;
      out = v;
    }
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

OutsideJson parse_outside_json(std::string_view text) {
  OutsideJson out;
  if (Reader(text).read_document(out.value)) return out;
  // `depth` counts the containers already open, so a container starting at depth d is the
  // (d+1)-th level; one past the limit is left out with all it holds.
  json::parser_callback_t keep_shallow = [&out](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= zephyn::json::kMaxDepth) {
      out.too_deep = true;
      return false;
    }
    return true;
  };
  out.value = json::parse(text.begin(), text.end(), keep_shallow, false);
  return out;
}

}  // namespace zephyn::shell
