// Form-encoded query strings from JSON values, the way the backend expects its parameters.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zephyn::im_request_client {

// application/x-www-form-urlencoded bytes: letters, digits, "*-._" kept, space as "+",
// every other byte as %XX.
std::string form_encode(std::string_view text);

// Shortest text that reads back to the same double: "1.5", "2.0", "1e21", "1e-7", "0.0001".
std::string format_shortest(double value);

// null or [] give ""; an object gives name=value pairs in ascending key order (texts unchanged,
// integers in decimal, other numbers by format_shortest, booleans as true/false). Any other
// value, or a member holding null, an array or an object, is refused with a short cause.
Result<std::string, std::string> serialize_query(const nlohmann::json& query);

}  // namespace zephyn::im_request_client
