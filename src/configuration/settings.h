// The settings tree, read from the YAML settings files and APP_ environment variables,
// and the two text forms in which it leaves the program (JSON reply, debugging form).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zephyn::configuration {

struct DatabaseSettings {
  std::string sqlite_file;
  bool operator==(const DatabaseSettings&) const = default;
};

struct BackendSettings {
  std::string base_url;
  std::string ws_url;
  bool operator==(const BackendSettings&) const = default;
};

struct Youdao {
  std::string app_key;
  std::string app_secret;
  bool operator==(const Youdao&) const = default;
};

struct Tencent {
  std::string api_key;
  std::string secret_id;
  std::string map_key;
  bool operator==(const Tencent&) const = default;
};

struct MinioSettings {
  std::string endpoint;
  std::string bucket;
  std::string access_key;
  std::string secret_key;
  std::string region;
  std::string download_domain;
  bool operator==(const MinioSettings&) const = default;
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

struct Settings {
  DatabaseSettings database;
  BackendSettings backend;
  std::optional<Youdao> youdao;
  std::optional<Tencent> tencent;
  std::optional<MinioSettings> minio;
  std::optional<IceServer> ice_server;
  bool operator==(const Settings&) const = default;
};

// The loader's failure; callers show it after "Failed to load configuration: ".
struct SettingsError {
  std::string text;
};

struct ConfigValue;

// One read of the settings files: the validated Settings, and base.yaml's own tree (before
// the environment file and the variables) for the other start-up readers of that file.
struct LoadedSettings {
  Settings settings;
  std::shared_ptr<const ConfigValue> base_file;
  // `devtools: true` in the merged files (or APP_DEVTOOLS=true): pages may open the web
  // inspector. Kept out of Settings, whose reply does not list it.
  bool devtools = false;
};

// The reply of get_settings as compact JSON text: snake_case keys in field order, absent
// sections null, every value written (the secret ones included: the front end needs them).
std::string to_json(const Settings& settings);

// One-line debugging form for log lines, e.g.
//   Settings { database: DatabaseSettings { sqlite_file: "db" }, ..., youdao: None, ... }
// Secret values (app_secret, secret_key, access_key, credential, api_key, secret_id,
// map_key) are written as "***", and a "Token=" query parameter of an address is masked.
// The fields and how each shows are listed once, in settings_fields.cpp.
std::string debug_string(const Settings& settings);

// A text in the debugging form: double quotes, backslash escapes for '\\' and '"',
// \0 \n \r \t, \u{hex} for other characters that cannot be printed.
std::string debug_quote(std::string_view text);

// Reads <resource_dir>/configuration/base.yaml, the environment file it names and the
// APP_ environment variables, merged in that order, into a validated Settings.
Result<Settings, SettingsError> load_configuration(const std::filesystem::path& resource_dir);

// The same, keeping the parsed base.yaml beside the Settings; base.yaml is read once.
Result<LoadedSettings, SettingsError> load_settings_files(
    const std::filesystem::path& resource_dir);

// The same, resolving the resource directory first; an unresolved one fails with
// missing configuration field "resource not find: <reason>".
Result<Settings, SettingsError> load_configuration();

// The error for a resource directory that could not be resolved.
SettingsError load_configuration_error(std::string_view resource_dir_failure);

// The built-in client credential ("<client id>:<client secret>") shipped in base.yaml
// under im_basic_auth; none when the file or the key is missing or not a text.
std::optional<std::string> load_basic_auth_setting(const std::filesystem::path& resource_dir);
// The same from a base.yaml already read.
std::optional<std::string> basic_auth_setting(const ConfigValue& base_file);

// Limits of the backend request client: the "http_client" section of base.yaml, overridden by
// APP_HTTP_CLIENT__<KEY> variables. A key that is missing or not a whole number in range keeps
// its default. They stay out of Settings, whose reply and debugging form do not list them.
struct HttpClientSettings {
  // A buffered backend request ends within this many seconds; 0 for no limit.
  std::uint64_t request_timeout_secs = 120;
  // Least average rate, in bytes per second, over each 60-second window; 0 for none.
  std::uint64_t min_average_rate = 64;
  // The largest buffered reply body (at least 1).
  std::uint64_t max_reply_bytes = std::uint64_t{64} << 20;
  // The largest single event of a streamed answer (at least 1).
  std::uint64_t max_event_bytes = std::uint64_t{1} << 20;
  bool operator==(const HttpClientSettings&) const = default;
};

HttpClientSettings load_http_client_settings(const std::filesystem::path& resource_dir);
// The same over explicit variables, for tests.
HttpClientSettings load_http_client_settings(
    const std::filesystem::path& resource_dir,
    const std::vector<std::pair<std::string, std::string>>& variables);
// The same from a base.yaml already read (none: the file was missing or did not parse).
HttpClientSettings http_client_settings(const ConfigValue& base_file);
HttpClientSettings http_client_settings(
    const ConfigValue* base_file,
    const std::vector<std::pair<std::string, std::string>>& variables);

}  // namespace zephyn::configuration
