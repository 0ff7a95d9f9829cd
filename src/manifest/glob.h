// The one glob rule of command grants and path scopes: "*" any run of characters,
// "?" any one character, everything else itself.
#pragma once

#include <string_view>

namespace zephyn::manifest {

bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace zephyn::manifest
