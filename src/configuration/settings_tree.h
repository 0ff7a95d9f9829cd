// The merged settings tree: the YAML settings files and the APP_ environment variables
// parsed into one value tree, and the reading of that tree into Settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "configuration/settings.h"

namespace zephyn::configuration {

struct ConfigValue {
  enum class Kind { Null, Bool, Int, Float, Text, List, Map };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;
  std::vector<ConfigValue> list;
  std::vector<std::pair<std::string, ConfigValue>> map;  // file order, keys unique
  // The settings file the value came from; none for environment values.
  std::optional<std::string> origin;

  static ConfigValue make_map(std::optional<std::string> origin = std::nullopt);
  static ConfigValue make_text(std::string text, std::optional<std::string> origin = std::nullopt);

  const ConfigValue* find(std::string_view key) const;
  // The entry for key, added as null when missing.
  ConfigValue& entry(std::string_view key);
};

// A number in plain decimal notation, shortest form that reads back the same, with no
// exponent and no trailing ".0": 1.0 -> "1", 2.5 -> "2.5", 1e21 -> "1000000000000000000000".
std::string float_to_text(double value);

// Parses YAML text as one settings document (an empty document is an empty map).
// Errors end in " in <origin>".
Result<ConfigValue, std::string> parse_yaml(std::string_view text, const std::string& origin);

// Reads and parses a file; errors end in " in <path>".
Result<ConfigValue, std::string> parse_yaml_file(const std::filesystem::path& path);

// Maps merge key by key at every depth; any other value replaces what base held.
void merge_into(ConfigValue& base, ConfigValue overlay);

// Applies every variable whose name starts with "app_" in any letter case: the rest of
// the name, lower-cased, with "__" as the level separator, gets the value as text.
Result<void, std::string> apply_environment(
    ConfigValue& root, const std::vector<std::pair<std::string, std::string>>& variables);

// The process environment as name/value pairs.
std::vector<std::pair<std::string, std::string>> process_environment();

// The text a scalar reads as in a text field (numbers and booleans become text);
// none for null, lists and maps.
std::optional<std::string> scalar_text(const ConfigValue& value);

// "invalid type: <found>, expected <wanted>[ for key `<path>`][ in <origin>]".
std::string type_error(const ConfigValue& value, std::string_view wanted, std::string_view path);

// Reads the merged tree into Settings; the first error met ends the read.
Result<Settings, std::string> read_settings(const ConfigValue& root);

}  // namespace zephyn::configuration
