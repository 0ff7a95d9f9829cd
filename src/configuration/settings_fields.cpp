// The fields of every settings record, written once: they drive the read from the merged
// settings tree, the JSON reply and the debugging form.
#include "base/json.h"
#include "configuration/settings_record.h"

namespace zephyn::configuration {

// The record is built on the first call, and every later call returns the same object, so the json
// part and the fields that the reader, reply and debugging form take from it stay valid for the
// life of the program.
const SettingsRecord& describe_settings(json::Tag<DatabaseSettings>) {
  static const SettingsRecord r =
      settings_record("DatabaseSettings", setting<&DatabaseSettings::sqlite_file>("sqlite_file"));
  return r;
}

// A connection address may carry the user's token: the debugging form masks it.
const SettingsRecord& describe_settings(json::Tag<BackendSettings>) {
  static const SettingsRecord r = settings_record(
      "BackendSettings", setting<&BackendSettings::base_url>("base_url", Shown::Address),
      setting<&BackendSettings::ws_url>("ws_url", Shown::Address));
  return r;
}

const SettingsRecord& describe_settings(json::Tag<Youdao>) {
  static const SettingsRecord r =
      settings_record("Youdao", setting<&Youdao::app_key>("app_key"),
                      setting<&Youdao::app_secret>("app_secret", Shown::Secret));
  return r;
}

const SettingsRecord& describe_settings(json::Tag<Tencent>) {
  static const SettingsRecord r =
      settings_record("Tencent", setting<&Tencent::api_key>("api_key", Shown::Secret),
                      setting<&Tencent::secret_id>("secret_id", Shown::Secret),
                      setting<&Tencent::map_key>("map_key", Shown::Secret));
  return r;
}

// The endpoint and download domain show with their token masked, and both keys show as "***" in
// the debugging form.
const SettingsRecord& describe_settings(json::Tag<MinioSettings>) {
  static const SettingsRecord r = settings_record(
      "MinioSettings", setting<&MinioSettings::endpoint>("endpoint", Shown::Address),
      setting<&MinioSettings::bucket>("bucket"),
      setting<&MinioSettings::access_key>("access_key", Shown::Secret),
      setting<&MinioSettings::secret_key>("secret_key", Shown::Secret),
      setting<&MinioSettings::region>("region"),
      setting<&MinioSettings::download_domain>("download_domain", Shown::Address));
  return r;
}

// Address applies to each element of the urls list, because the list's show passes it on to every
// text.
const SettingsRecord& describe_settings(json::Tag<IceServer>) {
  static const SettingsRecord r =
      settings_record("IceServer", setting<&IceServer::urls>("urls", Shown::Address),
                      setting<&IceServer::username>("username"),
                      setting<&IceServer::credential>("credential", Shown::Secret));
  return r;
}

// Declaration order decides which missing section is named first.
const SettingsRecord& describe_settings(json::Tag<Settings>) {
  static const SettingsRecord r = settings_record(
      "Settings", setting<&Settings::database>("database"), setting<&Settings::backend>("backend"),
      setting<&Settings::youdao>("youdao"), setting<&Settings::tencent>("tencent"),
      setting<&Settings::minio>("minio"), setting<&Settings::ice_server>("ice_server"));
  return r;
}

// The path starts empty, so a section missing at the top is named bare, as in missing
// configuration field "database"; the first failure stops the read.
Result<Settings, std::string> read_settings(const ConfigValue& root) {
  Settings out;
  if (auto e = read_record(describe_settings(json::Tag<Settings>{}), &out, root, ""))
    return Err(std::move(*e));
  return out;
}

// The reply uses the record's json part, which settings_record builds from the same fields, so its
// keys and order match those above.
std::string to_json(const Settings& settings) { return json::encode(settings); }

// Builds a line such as Settings { database: DatabaseSettings { sqlite_file: "a.db" }, ...,
// youdao: None, ... }, with secrets written as "***" and an absent optional section as None.
std::string debug_string(const Settings& settings) {
  std::string out;
  show_record(out, describe_settings(json::Tag<Settings>{}), &settings);
  return out;
}

}  // namespace zephyn::configuration
