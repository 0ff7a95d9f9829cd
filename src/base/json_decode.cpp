/*
 * Drives the strict decoder over JSON text and phrases its failures. Decoder::run puts the root
 * frame at the bottom of the stack and runs nlohmann's SAX parser through counting iterators that
 * keep cursor_ at the read position. SaxHandler hands each event to the top frame and applies any
 * requested pops only afterwards. Every failure goes through Decoder::fail, which keeps the first
 * one and, for text, adds a line and column worked out from cursor_.
 */
#include "base/json_decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/counting_iterator.h"
#include "base/json_syntax.h"
#include "base/json_write.h"

namespace zephyn::json {
namespace {

// The reader's error id for a number out of the range of a double.
constexpr int kNumberOutOfRangeId = 406;

}  // namespace

// A float is printed by write_double and a string is quoted by write_string, as the compact writer
// prints them; the final return is reached only for a type outside the enum.
std::string describe(const Scalar& s) {
  std::string out;
  switch (s.type) {
    case Scalar::Type::Null:
      return "null";
    case Scalar::Type::Bool:
      return s.b ? "boolean `true`" : "boolean `false`";
    case Scalar::Type::Int:
      return fmt::format("integer `{}`", s.i);
    case Scalar::Type::Uint:
      return fmt::format("integer `{}`", s.u);
    case Scalar::Type::Float:
      out = "floating point `";
      write_double(out, s.d);
      out.push_back('`');
      return out;
    case Scalar::Type::String:
      out = "string ";
      write_string(out, *s.s);
      return out;
  }
  return out;
}

// Reached only when an event arrives at a frame that has no use for it; frames that open objects
// or arrays override these.
bool Frame::key(Decoder& d, std::string&) { return d.fail("unexpected key"); }
bool Frame::end_object(Decoder& d) { return d.fail("unexpected end of object"); }
bool Frame::end_array(Decoder& d) { return d.fail("unexpected end of array"); }

Decoder::~Decoder() = default;

// Later failures only return false. For text, offset 4 in "ab\ncd" has one newline before it, so
// the line is 2; the column counts the characters after that newline: 4 - 2 - 1 = 1.
bool Decoder::fail(std::string message) {
  if (failed_) return false;
  failed_ = true;
  if (!from_text_) {
    error_ = std::move(message);
    return false;
  }
  const std::size_t off = error_offset();
  const std::string_view seen = text_.substr(0, off);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n'));
  const std::size_t nl = seen.rfind('\n');
  const std::size_t column = nl == std::string_view::npos ? off : off - nl - 1;
  error_ = fmt::format("{} at line {} column {}", message, line, column);
  return false;
}

bool Decoder::invalid_type(std::string_view found, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}
bool Decoder::invalid_value(std::string_view found, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", found, expected));
}
bool Decoder::invalid_length(std::size_t len, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", len, expected));
}
bool Decoder::missing_field(std::string_view key) {
  return fail(fmt::format("missing field `{}`", key));
}
bool Decoder::duplicate_field(std::string_view key) {
  return fail(fmt::format("duplicate field `{}`", key));
}

void Decoder::push(std::unique_ptr<Frame> frame) { frames_.push_back(std::move(frame)); }

bool Decoder::enter() {
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  return true;
}

// Reading "[300]" into a u8, the parser has already taken "]" when the number arrives, so the
// cursor is at 5; text_[4] is not a digit, so the offset backs off to 4, just after "300".
std::size_t Decoder::error_offset() const {
  std::size_t off = static_cast<std::size_t>(cursor_ - text_.data());
  // a number ends in a digit; anything after it is the lexer's look-ahead
  if (in_number_ && off > 0 && (text_[off - 1] < '0' || text_[off - 1] > '9')) --off;
  return off;
}

class SaxHandler {
 public:
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  explicit SaxHandler(Decoder& d) : d_(d) {}

  bool null() {
    Scalar s;
    return scalar(s);
  }
  bool boolean(bool v) {
    Scalar s{Scalar::Type::Bool};
    s.b = v;
    return scalar(s);
  }
  bool number_integer(std::int64_t v) {
    Scalar s{Scalar::Type::Int};
    s.i = v;
    return number(s);
  }
  bool number_unsigned(std::uint64_t v) {
    Scalar s{Scalar::Type::Uint};
    s.u = v;
    return number(s);
  }
  bool number_float(double v, const std::string&) {
    Scalar s{Scalar::Type::Float};
    s.d = v;
    return number(s);
  }
  bool string(std::string& v) {
    Scalar s{Scalar::Type::String};
    s.s = &v;
    s.movable = true;
    return scalar(s);
  }
  bool binary(binary_t&) { return d_.fail("unexpected binary value"); }
  // For text, nesting is counted here rather than by enter(): the 129th open container fails.
  bool start_object(std::size_t) {
    if (++d_.depth_ > kMaxDepth) return d_.fail("recursion limit exceeded");
    return settle(d_.frames_.back()->start_object(d_));
  }
  bool key(std::string& k) { return settle(d_.frames_.back()->key(d_, k)); }
  bool end_object() {
    --d_.depth_;
    return settle(d_.frames_.back()->end_object(d_));
  }
  bool start_array(std::size_t) {
    if (++d_.depth_ > kMaxDepth) return d_.fail("recursion limit exceeded");
    return settle(d_.frames_.back()->start_array(d_));
  }
  bool end_array() {
    --d_.depth_;
    return settle(d_.frames_.back()->end_array(d_));
  }
  // A failure already recorded wins over the parser's. The cursor moves to the parser's position,
  // capped at the text length, and in_number_ is cleared so error_offset does not back off from
  // it.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    if (d_.failed_) return false;
    const std::size_t pos = std::min(position, d_.text_.size());
    // The reader's own message is never read: its syntax failures are named by what is wrong
    // with the text, and a number too large for a double (its error id 406) reads as a value
    // that could not be taken.
    const SyntaxError kind =
        ex.id == kNumberOutOfRangeId
            ? SyntaxError::ExpectedValue
            : first_syntax_error(d_.text_).value_or(SyntaxError::ExpectedValue);
    std::string message(syntax_error_text(kind));
    d_.cursor_ = d_.text_.data() + pos;
    d_.in_number_ = false;
    return d_.fail(std::move(message));
  }

 private:
  bool scalar(Scalar& s) { return settle(d_.frames_.back()->scalar(d_, s)); }
  bool number(Scalar& s) {
    d_.in_number_ = true;
    const bool ok = d_.frames_.back()->scalar(d_, s);
    d_.in_number_ = false;
    return settle(ok);
  }
  // Pops wait until the frame's method has returned, so no frame is destroyed while it runs; a
  // frame's true still yields false if any failure was recorded.
  bool settle(bool ok) {
    for (; d_.pending_pops_ > 0; --d_.pending_pops_) d_.frames_.pop_back();
    return ok && !d_.failed_;
  }

  Decoder& d_;
};

// Frames are cleared afterwards because they hold references into the output. Passing true asks
// for strict parsing, so text after the value is a parse error; a stop with nothing recorded ends
// as "invalid JSON".
bool Decoder::run(std::unique_ptr<Frame> root) {
  frames_.clear();
  frames_.push_back(std::move(root));
  cursor_ = text_.data();
  SaxHandler handler(*this);
  CountingIterator first{text_.data(), &cursor_};
  CountingIterator last{text_.data() + text_.size(), &cursor_};
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &handler, nlohmann::json::input_format_t::json,
                                   true);
  } catch (const std::exception& e) {
    // The parser reports through parse_error(); anything else is a fault of ours, kept as text.
    fail(e.what());
  }
  frames_.clear();
  if (!ok && !failed_) fail("invalid JSON");
  return ok && !failed_;
}

}  // namespace zephyn::json
