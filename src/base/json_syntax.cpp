/*
 * Finds the first syntax error in JSON text without building any value, and names it. Lexer splits
 * the text into tokens and checks strings (escapes, surrogate pairs, UTF-8), numbers and literals
 * as it goes, keeping its own failure kind in `bad`. Walker drives it with a stack of open
 * containers instead of recursion, so each nesting level costs one bool. When a token does not
 * fit, misfit maps the token and the parser's Context to a SyntaxError, and syntax_error_text
 * gives that error's fixed message.
 */
#include "base/json_syntax.h"

#include <cstdint>
#include <vector>

namespace zephyn::json {
namespace {

enum class Token {
  BeginArray,
  EndArray,
  BeginObject,
  EndObject,
  Colon,
  Comma,
  String,
  Number,
  Literal,
  End,
  Bad,  // the lexer's own failure, its kind in Lexer::bad
};

// Where the parser stands when a token does not fit.
enum class Context { Value, ObjectKey, ObjectSeparator, Object, Array, AfterRoot };

class Lexer {
 public:
  explicit Lexer(std::string_view text) : t_(text) {}

  // Consumes the byte order mark; false when the text starts like one and is not.
  bool skip_bom() {
    // Only a first byte of 0xEF is taken as the start of a mark; then all three bytes EF BB BF are
    // required, and i_ is set past them.
    if (t_.empty() || byte(0) != 0xEF) return true;
    return t_.size() >= 3 && byte(1) == 0xBB && byte(2) == 0xBF && (i_ = 3, true);
  }

  Token next() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      ++i_;
    // A NUL byte ends the text like its real end, so nothing after it is looked at: "1", then NUL,
    // then "x" is complete.
    if (i_ >= t_.size() || t_[i_] == '\0') return Token::End;
    // i_ moves past the first byte here; number() steps back so it can see the sign or first digit
    // itself.
    switch (t_[i_++]) {
      case '[':
        return Token::BeginArray;
      case ']':
        return Token::EndArray;
      case '{':
        return Token::BeginObject;
      case '}':
        return Token::EndObject;
      case ':':
        return Token::Colon;
      case ',':
        return Token::Comma;
      case 't':
        return literal("rue");
      case 'f':
        return literal("alse");
      case 'n':
        return literal("ull");
      case '"':
        return string();
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        --i_;
        return number();
      default:
        // Any other byte, a stray letter included, is reported as an invalid literal.
        return fail(SyntaxError::InvalidLiteral);
    }
  }

  // Meaningful only right after next() returned Token::Bad; at other times it holds the last
  // failure or the default.
  SyntaxError bad = SyntaxError::ExpectedValue;

 private:
  std::uint8_t byte(std::size_t at) const { return static_cast<std::uint8_t>(t_[at]); }
  bool at_end() const { return i_ >= t_.size(); }
  // The next byte, or -1 past the end.
  int take() { return at_end() ? -1 : byte(i_++); }
  static bool digit(int c) { return c >= '0' && c <= '9'; }
  static bool hex(int c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  Token fail(SyntaxError kind) {
    bad = kind;
    return Token::Bad;
  }

  Token literal(std::string_view rest) {
    for (char want : rest) {
      if (take() != static_cast<unsigned char>(want)) return fail(SyntaxError::InvalidLiteral);
    }
    return Token::Literal;
  }

  bool peek_digit() const { return !at_end() && digit(byte(i_)); }

  // A lone '0' or a run of digits starting 1 to 9, then an optional fraction and exponent that
  // each need at least one digit: "-", "1." and "1e+" fail. "01" lexes as "0" then "1", and the
  // walker refuses the second token.
  Token number() {
    if (t_[i_] == '-') {
      ++i_;
      if (!peek_digit()) return fail(SyntaxError::InvalidNumber);
    }
    if (take() != '0') {
      while (peek_digit()) ++i_;
    }
    if (!at_end() && t_[i_] == '.') {
      ++i_;
      if (!peek_digit()) return fail(SyntaxError::InvalidNumber);
      while (peek_digit()) ++i_;
    }
    if (!at_end() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (!at_end() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!peek_digit()) return fail(SyntaxError::InvalidNumber);
      while (peek_digit()) ++i_;
    }
    return Token::Number;
  }

  // Four hexadecimal digits after "\u"; -1 when they are not.
  int code_unit() {
    int value = 0;
    for (int k = 0; k < 4; ++k) {
      const int c = take();
      if (!hex(c)) return -1;
      // (c | 0x20) lowercases a hex letter, so 'F' and 'f' both give 15; "00aF" gives 10 * 16 + 15
      // = 175.
      value = value * 16 + (digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value;
  }

  bool in_range(int lo, int hi) {
    const int c = take();
    return c >= lo && c <= hi;
  }

  // One UTF-8 sequence after its first byte `lead` (0x80 and above), as Unicode's table of
  // well-formed sequences allows.
  bool utf8_rest(int lead) {
    // The narrowed second-byte ranges rule out overlong forms (after 0xE0 and 0xF0), surrogates
    // (after 0xED) and code points past U+10FFFF (after 0xF4). Leads 0x80 to 0xC1 and 0xF5 and
    // above fail.
    if (lead >= 0xC2 && lead <= 0xDF) return in_range(0x80, 0xBF);
    if (lead == 0xE0) return in_range(0xA0, 0xBF) && in_range(0x80, 0xBF);
    if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
      return in_range(0x80, 0xBF) && in_range(0x80, 0xBF);
    if (lead == 0xED) return in_range(0x80, 0x9F) && in_range(0x80, 0xBF);
    if (lead == 0xF0) return in_range(0x90, 0xBF) && in_range(0x80, 0xBF) && in_range(0x80, 0xBF);
    if (lead >= 0xF1 && lead <= 0xF3)
      return in_range(0x80, 0xBF) && in_range(0x80, 0xBF) && in_range(0x80, 0xBF);
    if (lead == 0xF4) return in_range(0x80, 0x8F) && in_range(0x80, 0xBF) && in_range(0x80, 0xBF);
    return false;
  }

  Token string() {
    for (;;) {
      const int c = take();
      if (c < 0) return fail(SyntaxError::EofInString);
      if (c == '"') return Token::String;
      if (c < 0x20) return fail(SyntaxError::ControlCharacter);
      if (c >= 0x80) {
        if (!utf8_rest(c)) return fail(SyntaxError::InvalidUnicode);
        continue;
      }
      if (c != '\\') continue;
      switch (take()) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          const int unit = code_unit();
          // A low surrogate alone is refused; a high one must be followed at once by another
          // escaped code unit in the low range, so a high surrogate escape on its own fails.
          if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF))
            return fail(SyntaxError::InvalidUnicode);
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (take() != '\\' || take() != 'u') return fail(SyntaxError::InvalidUnicode);
            const int low = code_unit();
            if (low < 0xDC00 || low > 0xDFFF) return fail(SyntaxError::InvalidUnicode);
          }
          break;
        }
        default:
          return fail(SyntaxError::InvalidEscape);
      }
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

class Walker {
 public:
  explicit Walker(std::string_view text) : lex_(text) {}

  // Each pass of the outer loop starts one value with tok already read; a container pushes its
  // kind and continues to its first value without recursion, and an empty "{}" or "[]" is complete
  // at once like a scalar.
  std::optional<SyntaxError> run() {
    // A broken byte order mark is the reader's failure where the first value is due.
    if (!lex_.skip_bom()) return SyntaxError::ExpectedValue;
    Token tok = next();
    for (;;) {
      // A value starts with `tok`.
      switch (tok) {
        case Token::BeginObject:
          tok = next();
          if (tok == Token::EndObject) break;
          if (tok != Token::String) return misfit(Context::ObjectKey, tok);
          if ((tok = next()) != Token::Colon) return misfit(Context::ObjectSeparator, tok);
          open_.push_back(false);
          tok = next();
          continue;
        case Token::BeginArray:
          tok = next();
          if (tok == Token::EndArray) break;
          open_.push_back(true);
          continue;
        case Token::String:
        case Token::Number:
        case Token::Literal:
          break;
        default:
          return misfit(Context::Value, tok);
      }
      // The value is complete: close what it completes, then find where the next one starts.
      for (;;) {
        tok = next();
        // With open_ empty the root value is done, and only the end of the text may follow.
        if (open_.empty()) {
          if (tok == Token::End) return std::nullopt;
          return misfit(Context::AfterRoot, tok);
        }
        const bool array = open_.back();
        // Only the close that matches the innermost container pops it: in "[1}" the brace falls
        // through to the comma check and gives "expected `,` or `]`".
        if (tok == (array ? Token::EndArray : Token::EndObject)) {
          open_.pop_back();
          continue;
        }
        if (tok != Token::Comma) return misfit(array ? Context::Array : Context::Object, tok);
        tok = next();
        if (!array) {
          if (tok != Token::String) return misfit(Context::ObjectKey, tok);
          if ((tok = next()) != Token::Colon) return misfit(Context::ObjectSeparator, tok);
          tok = next();
        }
        break;
      }
    }
  }

 private:
  // The token before the current one lets misfit tell a close right after a comma, as in "[1,]" or
  // an object's ",}", from other misplaced closes.
  Token next() {
    previous_ = current_;
    current_ = lex_.next();
    return current_;
  }

  // The checks run in order: a lexer failure, then anything after the root, then the end of text,
  // then a close after a comma, then a stray colon, and only then the context. "[1" ends in the
  // Array context and gives EofInList, while "[" ends where a value is due and gives EofInValue.
  SyntaxError misfit(Context where, Token tok) const {
    if (tok == Token::Bad) {
      // After the whole value only an unfinished string keeps its own name.
      if (where == Context::AfterRoot && lex_.bad != SyntaxError::EofInString)
        return SyntaxError::Trailing;
      return lex_.bad;
    }
    if (where == Context::AfterRoot) return SyntaxError::Trailing;
    if (tok == Token::End) {
      if (where == Context::Array) return SyntaxError::EofInList;
      if (where == Context::Value) return SyntaxError::EofInValue;
      return SyntaxError::EofInObject;
    }
    if ((tok == Token::EndArray || tok == Token::EndObject) && previous_ == Token::Comma)
      return SyntaxError::TrailingComma;
    // A colon where none belongs is named as the separator's failure too.
    if (tok == Token::Colon) return SyntaxError::ExpectedColon;
    switch (where) {
      case Context::ObjectSeparator:
        return SyntaxError::ExpectedColon;
      case Context::ObjectKey:
        return SyntaxError::KeyMustBeString;
      case Context::Array:
        return SyntaxError::ExpectedCommaOrBracket;
      case Context::Object:
        return SyntaxError::ExpectedCommaOrBrace;
      default:
        return SyntaxError::ExpectedValue;
    }
  }

  Lexer lex_;
  std::vector<bool> open_;  // true: an array
  Token previous_ = Token::End, current_ = Token::End;
};

}  // namespace

// nullopt when the text, after an optional byte order mark, is one well-formed value with only
// whitespace around it.
std::optional<SyntaxError> first_syntax_error(std::string_view text) { return Walker(text).run(); }

// ExpectedValue leaves the switch and takes the text after it, which any value outside the listed
// enumerators also gets.
std::string_view syntax_error_text(SyntaxError error) {
  switch (error) {
    case SyntaxError::EofInString:
      return "EOF while parsing a string";
    case SyntaxError::EofInObject:
      return "EOF while parsing an object";
    case SyntaxError::EofInList:
      return "EOF while parsing a list";
    case SyntaxError::EofInValue:
      return "EOF while parsing a value";
    case SyntaxError::Trailing:
      return "trailing characters";
    case SyntaxError::ControlCharacter:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxError::InvalidEscape:
      return "invalid escape";
    case SyntaxError::InvalidUnicode:
      return "invalid unicode code point";
    case SyntaxError::InvalidNumber:
      return "invalid number";
    case SyntaxError::InvalidLiteral:
      return "expected ident";
    case SyntaxError::TrailingComma:
      return "trailing comma";
    case SyntaxError::ExpectedColon:
      return "expected `:`";
    case SyntaxError::KeyMustBeString:
      return "key must be a string";
    case SyntaxError::ExpectedCommaOrBracket:
      return "expected `,` or `]`";
    case SyntaxError::ExpectedCommaOrBrace:
      return "expected `,` or `}`";
    case SyntaxError::ExpectedValue:
      break;
  }
  return "expected value";
}

}  // namespace zephyn::json
