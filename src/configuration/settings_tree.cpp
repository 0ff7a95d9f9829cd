/*
 * Turns YAML text into a ConfigValue tree, lays later trees and APP_-prefixed environment
 * variables over it, and supplies the scalar-to-text conversion and type error texts that the
 * settings reader uses. parse_yaml_file reads a whole file and passes its text to parse_yaml.
 * parse_yaml accepts zero or one document, converts yaml-cpp nodes through convert and
 * resolve_plain, and requires a map, or nothing, at the root. merge_into then overlays trees key
 * by key, and apply_environment writes the pairs from process_environment as text leaves on top.
 * Each converted value carries its source's origin, and type_error appends that origin to its
 * message.
 */
#include "configuration/settings_tree.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text.h"

extern char** environ;

namespace zephyn::configuration {

ConfigValue ConfigValue::make_map(std::optional<std::string> origin) {
  ConfigValue v;
  v.kind = Kind::Map;
  v.origin = std::move(origin);
  return v;
}

ConfigValue ConfigValue::make_text(std::string text, std::optional<std::string> origin) {
  ConfigValue v;
  v.kind = Kind::Text;
  v.text = std::move(text);
  v.origin = std::move(origin);
  return v;
}

// Linear scan in insertion order; the first matching key is returned.
const ConfigValue* ConfigValue::find(std::string_view key) const {
  for (const auto& [k, v] : map) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Returns the existing value or appends a default one under the key, so a key added only through
// here appears once.
ConfigValue& ConfigValue::entry(std::string_view key) {
  for (auto& [k, v] : map) {
    if (k == key) return v;
  }
  map.emplace_back(std::string(key), ConfigValue{});
  return map.back().second;
}

// Writes the shortest round-trip digits as plain decimal with no exponent: 1234.5 arrives as
// 1.2345e+03 and becomes digits 12345 with point 4, giving 1234.5; 5e-02 gives 0.05; 1e+02 gives
// 100, with no fractional part.
std::string float_to_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-d.ddde+XX"
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  auto exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // point is where the decimal point falls within digits: zero or less puts -point zeros after
  // "0.", and a point at or past the end pads with zeros.
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

namespace {

using Kind = ConfigValue::Kind;

// Empty input counts as no match, so a bare sign is never read as a number.
bool all_of(std::string_view s, int (*pred)(int)) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

int is_octal(int c) { return c >= '0' && c <= '7'; }

// Accepts forms such as 1., .5 and 2e3, and also bare digits, which reach here only when the
// integer read failed.
bool is_float_syntax(std::string_view s) {
  // [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  // A lone '.' is rejected, and so is an exponent with no mantissa before it.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (!dot && int_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// A plain (unquoted) scalar takes the type its spelling gives it.
ConfigValue resolve_plain(const std::string& s, const std::string& origin) {
  ConfigValue v;
  v.origin = origin;
  // Null and boolean spellings come in three letter cases each, and the empty scalar is null.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    v.kind = Kind::Null;
    return v;
  }
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    v.kind = Kind::Bool;
    v.boolean = s[0] == 't' || s[0] == 'T';
    return v;
  }
  std::string_view body = s;
  const bool negative = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  // The sign comes from the whole text and the magnitude is parsed unsigned, so
  // -9223372036854775808 fits while 9223372036854775808 does not and falls through to the float
  // check.
  auto as_int = [&](std::string_view digits, int base) -> bool {
    std::uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec != std::errc() || p != digits.data() + digits.size()) return false;
    const std::uint64_t max = negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
    if (magnitude > max) return false;
    v.kind = Kind::Int;
    v.integer =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
  };
  // -0x10 gives -16 and 0o17 gives 15; a prefix needs at least one digit after it.
  if (all_of(body, [](int c) { return int(std::isdigit(c)); })) {
    if (as_int(body, 10)) return v;
  } else if (body.size() > 2 && body.substr(0, 2) == "0x" &&
             all_of(body.substr(2), [](int c) { return int(std::isxdigit(c)); })) {
    if (as_int(body.substr(2), 16)) return v;
  } else if (body.size() > 2 && body.substr(0, 2) == "0o" && all_of(body.substr(2), is_octal)) {
    if (as_int(body.substr(2), 8)) return v;
  }
  // Also reached by integers too large for int64, which then become floats.
  if (is_float_syntax(s)) {
    v.kind = Kind::Float;
    v.real = std::strtod(s.c_str(), nullptr);
    return v;
  }
  // Infinity may carry a sign, but the NaN spellings are matched on the whole text, so -.nan stays
  // text.
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    v.kind = Kind::Float;
    v.real = negative ? -HUGE_VAL : HUGE_VAL;
    return v;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    v.kind = Kind::Float;
    v.real = std::nan("");
    return v;
  }
  // Anything else, such as 1.2.3 or yes, is text.
  v.kind = Kind::Text;
  v.text = s;
  return v;
}

// Used only to show an unsupported key in its error text.
std::string flow_text(const YAML::Node& node) {
  YAML::Emitter e;
  e << YAML::Flow << node;
  return e.c_str();
}

Result<ConfigValue, std::string> convert(const YAML::Node& node, const std::string& origin) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: {
      ConfigValue v;
      v.origin = origin;
      return v;
    }
    case YAML::NodeType::Scalar: {
      const auto& tag = node.Tag();
      // Quoted and block scalars, and explicit !!str, are texts whatever they spell.
      if (tag == "!" || tag == "tag:yaml.org,2002:str")
        return ConfigValue::make_text(node.Scalar(), origin);
      return resolve_plain(node.Scalar(), origin);
    }
    case YAML::NodeType::Sequence: {
      ConfigValue v;
      v.kind = Kind::List;
      v.origin = origin;
      for (const auto& item : node) {
        auto child = convert(item, origin);
        if (!child) return Err(std::move(child).error());
        v.list.push_back(std::move(*child));
      }
      return v;
    }
    case YAML::NodeType::Map: {
      ConfigValue v = ConfigValue::make_map(origin);
      for (const auto& pair : node) {
        // Keys become text: integers in decimal, so a key written 0x10 becomes "16"; floats keep
        // their spelling; booleans become true or false; null and non-scalar keys are errors.
        std::string key;
        bool supported = false;
        if (pair.first.IsScalar()) {
          auto k = convert(pair.first, origin);
          if (!k) return Err(std::move(k).error());
          switch (k->kind) {
            case Kind::Text:
              key = k->text;
              supported = true;
              break;
            case Kind::Int:
              key = std::to_string(k->integer);
              supported = true;
              break;
            case Kind::Float:
              key = pair.first.Scalar();
              supported = true;
              break;
            case Kind::Bool:
              key = k->boolean ? "true" : "false";
              supported = true;
              break;
            default:
              break;
          }
        }
        if (!supported) {
          return Err(fmt::format("Cannot parse {} because it is an unsupported hash key type",
                                 flow_text(pair.first)));
        }
        auto child = convert(pair.second, origin);
        if (!child) return Err(std::move(child).error());
        v.entry(key) = std::move(*child);  // a repeated key: the later one wins
      }
      return v;
    }
  }
  return ConfigValue{};
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Zero documents or a null root give an empty map, so an empty file merges as nothing; more than
// one document, or a root that is not a map, is an error.
Result<ConfigValue, std::string> parse_yaml(std::string_view text, const std::string& origin) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    // The origin is appended to yaml-cpp's message here; type errors below carry it through the
    // value's own origin.
    return Err(fmt::format("{} in {}", e.what(), origin));
  }
  if (docs.size() > 1)
    return Err(fmt::format("Got {} YAML documents, expected 1 in {}", docs.size(), origin));
  if (docs.empty()) return ConfigValue::make_map(origin);
  auto root = convert(docs[0], origin);
  if (!root) return Err(fmt::format("{} in {}", root.error(), origin));
  if (root->kind == Kind::Null) return ConfigValue::make_map(origin);
  if (root->kind != Kind::Map) {
    auto text_error = type_error(*root, "a map", "");
    return Err(std::move(text_error));
  }
  return root;
}

Result<ConfigValue, std::string> parse_yaml_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // errno from the failed open gives the reason, and the path is named as the origin.
  if (!in) return Err(fmt::format("{} in {}", std::strerror(errno), path.string()));
  std::stringstream buf;
  buf << in.rdbuf();
  return parse_yaml(buf.str(), path.string());
}

// Maps merge key by key, recursively, with new keys appended in overlay order; any other pair
// replaces base. {a: {b: 1, c: 2}} with {a: {b: 3}} gives {a: {b: 3, c: 2}}, while {a: 5} replaces
// the whole map.
void merge_into(ConfigValue& base, ConfigValue overlay) {
  if (base.kind == Kind::Map && overlay.kind == Kind::Map) {
    for (auto& [key, value] : overlay.map) {
      if (ConfigValue* existing = const_cast<ConfigValue*>(base.find(key))) {
        merge_into(*existing, std::move(value));
      } else {
        base.map.emplace_back(key, std::move(value));
      }
    }
    return;
  }
  base = std::move(overlay);
}

// Each variable named APP_ in any letter case sets a text leaf, its path split on double
// underscores: APP_MINIO__SECRET_KEY=x sets minio.secret_key to "x". Later variables overwrite
// earlier ones at the same path.
Result<void, std::string> apply_environment(
    ConfigValue& root, const std::vector<std::pair<std::string, std::string>>& variables) {
  constexpr std::string_view kPrefix = "app_";
  for (const auto& [name, value] : variables) {
    const auto lowered = lower_ascii(name);
    if (!lowered.starts_with(kPrefix)) continue;
    // Only prefixed variables are checked, and the first non-UTF-8 value stops the whole apply.
    if (!text::is_utf8(value)) {
      return Err(fmt::format("env variable {} contains non-Unicode data: {}", name,
                             text::utf8_lossy_bytewise(value)));
    }
    const std::string key = lowered.substr(kPrefix.size());
    // A name that is only the prefix is skipped.
    if (key.empty()) continue;
    std::vector<std::string> segments;
    for (std::size_t start = 0;;) {
      const auto sep = key.find("__", start);
      segments.push_back(
          key.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
      if (sep == std::string::npos) break;
      start = sep + 2;
    }
    ConfigValue* node = &root;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      ConfigValue& next = node->entry(segments[i]);
      // A scalar or list already on the path is replaced by an empty map, which drops what the
      // file had there.
      if (next.kind != Kind::Map) next = ConfigValue::make_map();
      node = &next;
    }
    node->entry(segments.back()) = ConfigValue::make_text(value);
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> process_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  // Splits at the first '=', so a value may contain '='; entries without one are skipped.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

// Numbers and booleans turn back into text so they can fill text fields: 1e3 reads as "1000".
std::optional<std::string> scalar_text(const ConfigValue& value) {
  switch (value.kind) {
    case Kind::Text:
      return value.text;
    case Kind::Int:
      return std::to_string(value.integer);
    case Kind::Float:
      return float_to_text(value.real);
    case Kind::Bool:
      return std::string(value.boolean ? "true" : "false");
    default:
      return std::nullopt;
  }
}

// Builds, for example, invalid type: integer `5`, expected a string for key `backend.base_url` in
// config.yaml; the path and origin are added only when present.
std::string type_error(const ConfigValue& value, std::string_view wanted, std::string_view path) {
  std::string found;
  switch (value.kind) {
    case Kind::Null:
      found = "unit value";
      break;
    case Kind::Bool:
      found = fmt::format("boolean `{}`", value.boolean ? "true" : "false");
      break;
    case Kind::Int:
      found = fmt::format("integer `{}`", value.integer);
      break;
    case Kind::Float: {
      auto text = float_to_text(value.real);
      // A finite float with no point gets .0, so 100.0 shows as `100.0` rather than in integer
      // form.
      if (std::isfinite(value.real) && text.find('.') == std::string::npos) text += ".0";
      found = fmt::format("floating point `{}`", text);
      break;
    }
    case Kind::Text:
      found = "string " + debug_quote(value.text);
      break;
    case Kind::List:
      found = "sequence";
      break;
    case Kind::Map:
      found = "map";
      break;
  }
  std::string out = fmt::format("invalid type: {}, expected {}", found, wanted);
  if (!path.empty()) out += fmt::format(" for key `{}`", path);
  if (value.origin) out += " in " + *value.origin;
  return out;
}

}  // namespace zephyn::configuration
