// The .env loader run first thing at start-up.
#pragma once

#include <filesystem>
#include <optional>

namespace zephyn {

// Finds ".env" in start_dir or its nearest parent that has one and sets each variable
// it names that is not set yet. Loading stops silently at the first malformed line
// (the lines before it stay applied); a missing file is not an error either.
// Returns the file that was read, if any.
std::optional<std::filesystem::path> load_dotenv(const std::filesystem::path& start_dir);

}  // namespace zephyn
