// Parsing free JSON text into nlohmann values the fast way: simdjson reads the text and its
// document is copied into the very value nlohmann::json::parse would have made (same types,
// same numbers, a repeated key's last value). Text it cannot read that way is left to nlohmann.
#pragma once

#include <climits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace zephyn::json {

// The value nlohmann::json::parse(text) gives, when simdjson can give exactly it; nullopt when
// it cannot (text it rejects, text over its size cap, a container nested `max_depth` or more
// containers deep, or a number it would read differently), and the caller parses with
// nlohmann instead.
std::optional<nlohmann::json> parse_json_text(std::string_view text, int max_depth = INT_MAX);

// nlohmann::json::parse(text, nullptr, false): the value, or a discarded one for invalid text.
nlohmann::json parse_or_discarded(std::string_view text);

}  // namespace zephyn::json
