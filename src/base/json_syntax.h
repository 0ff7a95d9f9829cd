// Why a JSON text is not well formed, told by kind. The strict decoder names a syntax failure
// by what is wrong with the text itself (found by walking it with the grammar the reader
// applies), never by the wording of the reader's own message, so a library upgrade cannot
// change what users see.
#pragma once

#include <optional>
#include <string_view>

namespace zephyn::json {

enum class SyntaxError {
  EofInString,  // the text ends inside a string
  EofInObject,  // ... inside an object
  EofInList,    // ... inside an array
  EofInValue,   // ... where a value is due
  Trailing,     // something follows the whole value
  ControlCharacter,
  InvalidEscape,
  InvalidUnicode,  // a bad \u escape, a lone surrogate, or bytes that are not UTF-8
  InvalidNumber,
  InvalidLiteral,  // a word that is not true, false or null, or a character no token starts with
  TrailingComma,   // a closing bracket or brace right after a comma
  ExpectedColon,
  KeyMustBeString,
  ExpectedCommaOrBracket,
  ExpectedCommaOrBrace,
  ExpectedValue,
};

// The first fault of `text` as the reader sees it: an optional UTF-8 byte order mark first,
// white space of space, tab, line feed and carriage return, and a NUL byte outside a string
// read as the end of the input. Nothing when the text is one well-formed value.
std::optional<SyntaxError> first_syntax_error(std::string_view text);

// The one-line wording of each kind in failure texts ("trailing comma", "EOF while parsing a
// list", ...).
std::string_view syntax_error_text(SyntaxError error);

}  // namespace zephyn::json
