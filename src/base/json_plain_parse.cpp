/*
 * Reads JSON text of the usual shape straight into an nlohmann value in one forward pass. A Reader
 * keeps a view of the text and a single byte offset that every method advances: value dispatches
 * on the first byte, and object and array recurse back into value with their nesting count. Any
 * failure returns false up the whole chain, and parse_plain turns it into nullopt so the caller
 * can fall back to nlohmann's parser, with the partly built value dropped.
 */
#include "base/json_plain_parse.h"

#include <cstdint>
#include <limits>
#include <string>

#include "base/text.h"

namespace zephyn::json {
namespace {

using nlohmann::json;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Succeeds only when the value reaches the end of the text after trailing whitespace, so "1 2"
  // or "{} x" give false.
  bool document(json& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return at_ == text_.size();
  }

 private:
  void skip_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++at_;
    }
  }

  // `open` counts the containers already open around this value; object and array receive it plus
  // one and check it themselves. Any first byte that is not a container, quote or literal start
  // goes to number, which refuses it.
  bool value(json& out, int open) {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{':
        return object(out, open + 1);
      case '[':
        return array(out, open + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        return literal("true", out, json(true));
      case 'f':
        return literal("false", out, json(false));
      case 'n':
        return literal("null", out, json(nullptr));
      default:
        return number(out);
    }
  }

  // substr clips at the end of the text, so a truncated "tru" fails the comparison instead of
  // reading past it.
  bool literal(std::string_view word, json& out, json value) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    out = std::move(value);
    return true;
  }

  bool object(json& out, int open) {
    // The outermost container arrives with 1, so with kPlainParseNesting at 64 the 65th container
    // open at once fails here, before its '{' is consumed.
    if (open > kPlainParseNesting) return false;
    ++at_;  // '{'
    out = json::object();
    auto& members = out.get_ref<json::object_t&>();
    skip_space();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      // Keys must be strings; a '}' right after a comma also fails here, so a trailing comma sends
      // the text to the fallback.
      if (at_ >= text_.size() || text_[at_] != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (at_ >= text_.size() || text_[at_] != ':') return false;
      ++at_;
      skip_space();
      json member;
      if (!value(member, open)) return false;
      // A repeated key keeps its last value, as nlohmann's parser does.
      members[std::move(key)] = std::move(member);
      skip_space();
      if (at_ >= text_.size()) return false;
      const char c = text_[at_++];
      if (c == '}') return true;
      if (c != ',') return false;
      skip_space();
    }
  }

  bool array(json& out, int open) {
    if (open > kPlainParseNesting) return false;
    ++at_;  // '['
    out = json::array();
    auto& items = out.get_ref<json::array_t&>();
    skip_space();
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      // The slot is added before the element is read so the value is built in place; on failure
      // the half-filled array is dropped with the rest.
      items.emplace_back();
      if (!value(items.back(), open)) return false;
      skip_space();
      if (at_ >= text_.size()) return false;
      const char c = text_[at_++];
      if (c == ']') return true;
      if (c != ',') return false;
      skip_space();
    }
  }

  // A string from its opening quote; runs of plain bytes are copied whole.
  bool string(std::string& out) {
    ++at_;  // '"'
    for (;;) {
      // `run` marks where plain bytes began; the inner loop stops at a quote, backslash, control
      // byte or the end, and the run is then appended in one call.
      const std::size_t run = at_;
      while (at_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[at_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++at_;
          continue;
        }
        // For a byte of 0x80 or above, a length of zero refuses the string; otherwise the offset
        // moves past the whole sequence.
        const std::size_t n = text::utf8_sequence_length(text_, at_);
        if (n == 0) return false;
        at_ += n;
      }
      out.append(text_.data() + run, at_ - run);
      if (at_ >= text_.size()) return false;
      const char c = text_[at_++];
      if (c == '"') return true;
      if (c != '\\' || at_ >= text_.size()) return false;  // a control byte, or text ends
      switch (text_[at_++]) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        default:
          return false;  // \u and anything else: the usual parser
      }
    }
  }

  // An integer: a number with a fraction or an exponent, or one past 64 bits, is left to the
  // usual parser (which reads it as a double).
  bool number(json& out) {
    const bool negative = text_[at_] == '-';
    if (negative) ++at_;
    if (at_ >= text_.size()) return false;
    std::uint64_t magnitude = 0;
    // A leading zero stands alone, so "01" is refused by the digit check after the number.
    if (text_[at_] == '0') {
      ++at_;
    } else if (text_[at_] >= '1' && text_[at_] <= '9') {
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
        const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
        // Checked before multiplying: with digit 6, (2^64 - 1 - 6) / 10 is 1844674407370955160, so
        // a magnitude of 1844674407370955161 fails, while with digit 5 it still gives
        // 18446744073709551615.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
        ++at_;
      }
    } else {
      return false;
    }
    if (at_ < text_.size()) {
      const char c = text_[at_];
      // A '.', an exponent or another digit after the integer means it is not a plain integer, so
      // the reader gives up instead of reading part of it.
      if (c == '.' || c == 'e' || c == 'E' || (c >= '0' && c <= '9')) return false;
    }
    if (!negative) {
      out = json(magnitude);  // number_unsigned, as nlohmann stores every integer >= 0
      return true;
    }
    // The magnitude of INT64_MIN, 9223372036854775808, cannot be negated as an int64, so it is
    // matched and mapped on its own, and anything larger fails. "-0" has magnitude 0 and becomes a
    // signed integer zero.
    constexpr auto kMinMagnitude =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (magnitude > kMinMagnitude) return false;
    out = json(magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                          : -static_cast<std::int64_t>(magnitude));
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<nlohmann::json> parse_plain(std::string_view text) {
  json out;
  if (!Reader(text).document(out)) return std::nullopt;
  return out;
}

}  // namespace zephyn::json
