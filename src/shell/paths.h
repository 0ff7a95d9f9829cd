// The desktop layer's names for the folder lookups, which live in the base kit
// (base/paths.h) so that every layer finds its folders the same way.
#pragma once

#include "base/paths.h"

namespace zephyn::shell {

using paths::base_directory_from_name;
using paths::BaseDirectory;
using paths::PathResult;
using paths::Paths;
using paths::variable_name;

}  // namespace zephyn::shell
