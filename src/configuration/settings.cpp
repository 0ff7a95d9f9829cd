/*
 * Loads the application settings. base.yaml is read alone first to learn active_config. The
 * environment file is chosen next: its .yaml, else its .yaml.example copy, else production.yaml
 * for "local" only. It is merged over base, APP_ variables go over both, and the result is read
 * into Settings and validated. The parsed base tree comes back beside the settings, so other
 * start-up readers need not parse it again. Separate readers take the basic-auth text and the
 * http_client limits straight from base.yaml, the latter with variables applied and each bad value
 * keeping its default.
 */
#include "configuration/settings.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <system_error>

#include "base/log.h"
#include "base/paths.h"
#include "configuration/settings_tree.h"

namespace zephyn::configuration {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "zephyn_app_lib::configuration";

// --- Loading -------------------------------------------------------------------------

std::string quoted(const fs::path& p) { return debug_quote(p.string()); }

// The error_code overload makes a path that cannot be checked count as no file instead of
// throwing.
bool is_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A required settings file: the path itself when it is a file with a yaml or yml
// extension, else the path with ".yaml" or ".yml" appended.
Result<ConfigValue, std::string> read_required(const fs::path& path) {
  // An existing file is taken only with a .yaml or .yml extension; a file named "base" or
  // "base.json" is refused, not read.
  if (is_file_at(path)) {
    const auto ext = path.extension().string();
    if (ext != ".yaml" && ext != ".yml") {
      return Err(fmt::format("configuration file \"{}\" is not of a supported file format",
                             path.string()));
    }
    return parse_yaml_file(path);
  }
  // .yaml is tried before .yml, so for "config" with both present config.yaml is read.
  for (const char* ext : {".yaml", ".yml"}) {
    fs::path candidate = path;
    candidate += ext;
    if (is_file_at(candidate)) return parse_yaml_file(candidate);
  }
  return Err(fmt::format("configuration file \"{}\" not found", path.string()));
}

// A required file read as YAML whatever its extension (the .yaml.example copies).
Result<ConfigValue, std::string> read_required_yaml(const fs::path& path) {
  // A .yaml.example copy would fail read_required's extension check, so this reader skips it.
  if (!is_file_at(path))
    return Err(fmt::format("configuration file \"{}\" not found", path.string()));
  return parse_yaml_file(path);
}

struct EnvironmentFile {
  fs::path path;
  bool example = false;
};

Result<EnvironmentFile, std::string> choose_environment_file(const fs::path& folder,
                                                             const std::string& name) {
  const fs::path wanted = folder / fmt::format("{}.yaml", name);
  // Lookup order for active_config "staging": staging.yaml, then staging.yaml.example; with
  // neither the error names staging.yaml. Only "local" may fall back further, to production.yaml.
  if (is_file_at(wanted)) return EnvironmentFile{wanted, false};
  logging::warn(kTarget, "配置文件 {} 不存在，尝试查找替代方案...", quoted(wanted));

  const fs::path example = folder / fmt::format("{}.yaml.example", name);
  if (is_file_at(example)) {
    logging::info(kTarget, "使用示例配置文件: {}", quoted(example));
    return EnvironmentFile{example, true};
  }
  if (name == "local") {
    const fs::path production = folder / "production.yaml";
    if (is_file_at(production)) {
      logging::warn(kTarget,
                    "local.yaml 不存在，回退到 production.yaml。建议从 local.yaml.example 复制创建 "
                    "local.yaml");
      return EnvironmentFile{production, false};
    }
    return Err(
        fmt::format("配置文件不存在: {}。请从 local.yaml.example 复制创建 local.yaml 或确保 "
                    "production.yaml 存在",
                    quoted(wanted)));
  }
  return Err(fmt::format("配置文件不存在: {}", quoted(wanted)));
}

Result<void, std::string> validate(const Settings& s) {
  const auto& b = s.backend;
  // The checks run in order and the first failure is returned; emptiness is tested before the
  // scheme, so an empty base_url gets the "cannot be empty" text.
  if (b.base_url.empty()) return Err(std::string("backend.base_url 配置不能为空"));
  if (b.ws_url.empty()) return Err(std::string("backend.ws_url 配置不能为空"));
  if (!b.base_url.starts_with("http://") && !b.base_url.starts_with("https://")) {
    return Err(
        fmt::format("backend.base_url 必须以 http:// 或 https:// 开头，当前值: {}", b.base_url));
  }
  if (!b.ws_url.starts_with("ws://") && !b.ws_url.starts_with("wss://")) {
    return Err(fmt::format("backend.ws_url 必须以 ws:// 或 wss:// 开头，当前值: {}", b.ws_url));
  }
  if (s.database.sqlite_file.empty()) return Err(std::string("database.sqlite_file 配置不能为空"));
  return {};
}

Result<LoadedSettings, std::string> load(const fs::path& resource_dir) {
  const fs::path folder = resource_dir / "configuration";
  const fs::path base_file = folder / "base.yaml";

  // The base file alone first, so that no variable can change the file choice. It is read
  // and parsed once: the merge below starts from a copy of this tree.
  auto base = read_required(base_file);
  if (!base) return Err(std::move(base).error());
  const ConfigValue* active = base->find("active_config");
  // active_config must exist and have a text form; otherwise loading stops before any environment
  // file is looked at.
  if (active == nullptr) return Err(std::string("missing configuration field \"active_config\""));
  auto name = scalar_text(*active);
  if (!name) return Err(type_error(*active, "a string", "active_config"));

  // Flushed at once so the chosen name is on the console before any later log line.
  std::FILE* console = logging::console_file();
  fmt::print(console, "active_config: {}\n", debug_quote(*name));
  std::fflush(console);

  auto env_file = choose_environment_file(folder, *name);
  if (!env_file) return Err(std::move(env_file).error());

  // Both files are checked again after the choice, and each failure is logged before it is
  // returned.
  if (!exists_at(base_file)) {
    logging::error(kTarget, "配置文件不存在: {}", quoted(base_file));
    return Err(fmt::format("配置文件不存在: {}", quoted(base_file)));
  }
  if (!exists_at(env_file->path)) {
    logging::error(kTarget, "环境配置文件不存在: {}", quoted(env_file->path));
    return Err(
        fmt::format("环境配置文件不存在: {}。请确保 configuration 目录下存在对应的配置文件（如 "
                    "local.yaml 或 production.yaml）",
                    quoted(env_file->path)));
  }

  // Base file, environment file, then APP_ variables, later ones winning.
  auto base_tree = std::make_shared<const ConfigValue>(std::move(*base));
  // merged starts as a copy so that base_tree stays base.yaml alone for the readers that take it
  // from LoadedSettings.
  ConfigValue merged = *base_tree;
  auto overlay =
      env_file->example ? read_required_yaml(env_file->path) : read_required(env_file->path);
  if (!overlay) return Err(std::move(overlay).error());
  merge_into(merged, std::move(*overlay));
  // Variables are applied after the file merge, so an APP_ value wins over both files.
  if (auto r = apply_environment(merged, process_environment()); !r)
    return Err(std::move(r).error());

  auto settings = read_settings(merged);
  if (!settings) return Err(std::move(settings).error());
  if (auto r = validate(*settings); !r) return Err(std::move(r).error());

  logging::info(kTarget, "配置验证通过 - base_url: {}, ws_url: {}", settings->backend.base_url,
                settings->backend.ws_url);
  const ConfigValue* devtools = merged.find("devtools");
  // Only a boolean true or the exact text "true" turns devtools on; any other value, the number 1
  // for instance, leaves it off.
  const bool devtools_on =
      devtools != nullptr &&
      ((devtools->kind == ConfigValue::Kind::Bool && devtools->boolean) ||
       (devtools->kind == ConfigValue::Kind::Text && devtools->text == "true"));
  return LoadedSettings{std::move(*settings), std::move(base_tree), devtools_on};
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past one whole sequence, or past the bad bytes, and gives a negative c for
    // ill-formed input.
    U8_NEXT(s, i, length, c);
    if (c < 0) c = 0xFFFD;  // not UTF-8: shown as the replacement character
    // The named escapes are written first; continue skips the printable test for them.
    switch (c) {
      case '\0':
        out += "\\0";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    const auto type = static_cast<UCharCategory>(u_charType(c));
    const bool printable =
        c == ' ' || !(type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_SURROGATE ||
                      type == U_PRIVATE_USE_CHAR || type == U_UNASSIGNED ||
                      type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
                      type == U_SPACE_SEPARATOR || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND));
    if (!printable) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else if (c == 0xFFFD && text.substr(start, 3) != "\xEF\xBF\xBD") {
      out += "\xEF\xBF\xBD";
    } else {
      // Otherwise the code point's own bytes, from start up to the new i, are copied unchanged.
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  out += "\"";
  return out;
}

SettingsError load_configuration_error(std::string_view resource_dir_failure) {
  // The reason lands inside a missing-field text: for reason "x" the error reads missing
  // configuration field "resource not find: x".
  return SettingsError{
      fmt::format("missing configuration field \"resource not find: {}\"", resource_dir_failure)};
}

Result<LoadedSettings, SettingsError> load_settings_files(const fs::path& resource_dir) {
  auto r = load(resource_dir);
  if (!r) return Err(SettingsError{std::move(r).error()});
  return std::move(*r);
}

Result<Settings, SettingsError> load_configuration(const fs::path& resource_dir) {
  auto r = load_settings_files(resource_dir);
  if (!r) return Err(std::move(r).error());
  return std::move(r->settings);
}

Result<Settings, SettingsError> load_configuration() {
  auto dir = paths::resource_dir();
  if (!dir) return Err(load_configuration_error(dir.error()));
  return load_configuration(*dir);
}

std::optional<std::string> basic_auth_setting(const ConfigValue& base_file) {
  const ConfigValue* value = base_file.find("im_basic_auth");
  // Only a text value counts; a number or a map under im_basic_auth gives none.
  if (value == nullptr || value->kind != ConfigValue::Kind::Text) return std::nullopt;
  return value->text;
}

std::optional<std::string> load_basic_auth_setting(const fs::path& resource_dir) {
  auto base = parse_yaml_file(resource_dir / "configuration" / "base.yaml");
  // A file that is missing or does not parse gives none; the parse error text is dropped.
  if (!base) return std::nullopt;
  return basic_auth_setting(*base);
}

HttpClientSettings load_http_client_settings(const fs::path& resource_dir) {
  return load_http_client_settings(resource_dir, process_environment());
}

HttpClientSettings load_http_client_settings(
    const fs::path& resource_dir,
    const std::vector<std::pair<std::string, std::string>>& variables) {
  auto base = parse_yaml_file(resource_dir / "configuration" / "base.yaml");
  // A missing or unparsable file passes nullptr, so the limits come from the defaults and the
  // variables alone.
  return http_client_settings(base ? &*base : nullptr, variables);
}

HttpClientSettings http_client_settings(const ConfigValue& base_file) {
  return http_client_settings(&base_file, process_environment());
}

HttpClientSettings http_client_settings(
    const ConfigValue* base_file,
    const std::vector<std::pair<std::string, std::string>>& variables) {
  HttpClientSettings out;
  const bool base_is_map = base_file != nullptr && base_file->kind == ConfigValue::Kind::Map;
  // A base that is not a map is replaced by an empty map, so variables can still set the limits.
  ConfigValue root = base_is_map ? *base_file : ConfigValue::make_map();
  if (!apply_environment(root, variables)) {
    // A variable the settings loader refuses is reported there; the file's values stand.
    if (base_is_map) root = *base_file;
  }
  const ConfigValue* section = root.find("http_client");
  if (section == nullptr || section->kind != ConfigValue::Kind::Map) return out;

  // A value counts when it is a non-negative integer, or text of 1 to 19 digits. Nineteen digits
  // stay below 2^64, so stoull cannot overflow. The text "5000" gives 5000, while "-1", "1.5" or
  // an empty text keep the default.
  auto read = [&](std::string_view key, std::uint64_t& field, std::uint64_t least) {
    const ConfigValue* value = section->find(key);
    if (value == nullptr) return;
    std::optional<std::uint64_t> number;
    if (value->kind == ConfigValue::Kind::Int && value->integer >= 0) {
      number = static_cast<std::uint64_t>(value->integer);
    } else if (value->kind == ConfigValue::Kind::Text && !value->text.empty() &&
               value->text.size() <= 19 &&
               value->text.find_first_not_of("0123456789") == std::string::npos) {
      number = std::stoull(value->text);
    }
    // The upper bound keeps a time in milliseconds within range.
    constexpr std::uint64_t kMost = std::uint64_t{1} << 40;
    // The bound is 2^40 (1099511627776). The warning shows the default, since field is still
    // unchanged here.
    if (!number || *number < least || *number > kMost) {
      logging::warn(kTarget,
                    "http_client.{} is not a whole number from {} to {}; the default {} applies",
                    key, least, kMost, field);
      return;
    }
    field = *number;
  };
  // A least of 0 lets the timeout and the rate be 0, meaning no limit; the two byte limits must be
  // at least 1.
  read("request_timeout_secs", out.request_timeout_secs, 0);
  read("min_average_rate", out.min_average_rate, 0);
  read("max_reply_bytes", out.max_reply_bytes, 1);
  read("max_event_bytes", out.max_event_bytes, 1);
  return out;
}

}  // namespace zephyn::configuration
