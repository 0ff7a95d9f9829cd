// Reading a program's database file straight with SQLite, for tests that check what it stored.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zephyn::testing {

// Rows of one query on the file opened read-only, each column as text ("NULL" for null). A file
// that cannot be opened or a statement that fails is a test failure (and no rows).
std::vector<std::vector<std::string>> query_rows(const std::filesystem::path& file,
                                                 const std::string& sql);

// The first column of the query's first row, "<none>" when there is no row.
std::string query_value(const std::filesystem::path& file, const std::string& sql);

}  // namespace zephyn::testing
