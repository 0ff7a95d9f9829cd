// A quick reader for JSON text of the usual shape: objects, arrays, strings without \u escapes,
// integers and the three literals, nested a few dozen levels at most. It gives exactly the value
// nlohmann's parser gives for such text, several times faster (nlohmann's lexer copies every
// byte it reads twice, a character at a time); for anything else (fractions and exponents, \u
// escapes, a byte-order mark, deeper nesting, or text that is not JSON at all) it gives up and
// the caller parses the text the usual way, which also gives the usual errors.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace zephyn::json {

// Containers open at once beyond which the quick reader gives up.
inline constexpr int kPlainParseNesting = 64;

// The value of `text`, or nullopt when the text is not of the usual shape (see above).
std::optional<nlohmann::json> parse_plain(std::string_view text);

}  // namespace zephyn::json
