// Reading the merged settings tree into Settings: each record is described once by its
// type name and fields, and one reader applies the presence rules and error texts.
#include <fmt/format.h>

#include <functional>

#include "configuration/settings_tree.h"

namespace zephyn::configuration {

namespace {

using Kind = ConfigValue::Kind;
using Error = std::optional<std::string>;

// Gives the dotted path of a child for error texts: ("", "database") gives "database", and
// ("minio", "bucket") gives "minio.bucket".
std::string child_path(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

std::string missing(std::string_view path) {
  return fmt::format("missing configuration field \"{}\"", path);
}

// Any scalar is accepted and turned into text by scalar_text, so an integer 8080 reads as "8080";
// null, a sequence or a map gives a type error.
Error read_text(std::string& out, const ConfigValue& v, const std::string& path) {
  auto text = scalar_text(v);
  if (!text) return type_error(v, "a string", path);
  out = std::move(*text);
  return std::nullopt;
}

// Only a sequence is accepted, not a single text. Each item's path gets its index, as in urls[1],
// and the first bad item stops the read, leaving out with the items before it.
Error read_text_list(std::vector<std::string>& out, const ConfigValue& v, const std::string& path) {
  if (v.kind != Kind::List) return type_error(v, "a sequence", path);
  out.clear();
  for (std::size_t i = 0; i < v.list.size(); ++i) {
    std::string item;
    if (auto e = read_text(item, v.list[i], fmt::format("{}[{}]", path, i))) return e;
    out.push_back(std::move(item));
  }
  return std::nullopt;
}

// One key of a record: optional decides whether its absence from a map is an error, and read
// writes the value found at the given path into the record.
template <class R>
struct Field {
  const char* name;
  bool optional;
  std::function<Error(R&, const ConfigValue&, const std::string&)> read;
};

template <class R>
struct Record {
  const char* type_name;
  std::vector<Field<R>> fields;
};

// Text fields are always required.
template <class R>
Field<R> text_field(const char* name, std::string R::*member) {
  return {name, false, [member](R& r, const ConfigValue& v, const std::string& p) {
            return read_text(r.*member, v, p);
          }};
}

// Returns the whole record or the first error; out starts value-initialised, so fields that are
// never read keep their defaults.
template <class R>
Result<R, std::string> read_record(const Record<R>& desc, const ConfigValue& v,
                                   const std::string& path) {
  R out{};
  const auto n = desc.fields.size();
  if (v.kind == Kind::Map) {
    std::vector<bool> seen(n, false);
    // Keys that no field names are ignored; every field whose name matches the key reads the
    // child.
    for (const auto& [key, child] : v.map) {
      for (std::size_t i = 0; i < n; ++i) {
        if (key != desc.fields[i].name) continue;
        if (auto e = desc.fields[i].read(out, child, child_path(path, key)))
          return Err(std::move(*e));
        seen[i] = true;
      }
    }
    // This runs only after every key has been read, so a type error in a key that is present is
    // reported before any missing field.
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen[i] && !desc.fields[i].optional)
        return Err(missing(child_path(path, desc.fields[i].name)));
    }
    return out;
  }
  if (v.kind == Kind::List) {
    // A sequence fills the fields by position; every field needs an element.
    if (v.list.size() < n) {
      std::string text = fmt::format("invalid length {}, expected struct {} with {} element{}",
                                     v.list.size(), desc.type_name, n, n == 1 ? "" : "s");
      if (!path.empty()) text += fmt::format(" for key `{}`", path);
      return Err(std::move(text));
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (auto e = desc.fields[i].read(out, v.list[i], fmt::format("{}[{}]", path, i)))
        return Err(std::move(*e));
    }
    return out;
  }
  // Null, boolean, number and text values all fail here as not being a struct.
  return Err(type_error(v, fmt::format("struct {}", desc.type_name), path));
}

template <class R, class S>
Field<R> section(const char* name, S R::*member, const Record<S>& desc) {
  // desc is captured by reference, so it must be a record with static storage, as kDatabase and
  // the others below are.
  return {name, false, [member, &desc](R& r, const ConfigValue& v, const std::string& p) -> Error {
            auto s = read_record(desc, v, p);
            if (!s) return std::move(s).error();
            r.*member = std::move(*s);
            return std::nullopt;
          }};
}

// Absent or null: none.
template <class R, class S>
Field<R> optional_section(const char* name, std::optional<S> R::*member, const Record<S>& desc) {
  // Null gives none. An absent key never reaches this lambda, and the member keeps the none that
  // the value-initialised record starts with.
  return {name, true, [member, &desc](R& r, const ConfigValue& v, const std::string& p) -> Error {
            if (v.kind == Kind::Null) {
              r.*member = std::nullopt;
              return std::nullopt;
            }
            auto s = read_record(desc, v, p);
            if (!s) return std::move(s).error();
            r.*member = std::move(*s);
            return std::nullopt;
          }};
}

const Record<DatabaseSettings> kDatabase{
    "DatabaseSettings", {text_field("sqlite_file", &DatabaseSettings::sqlite_file)}};

const Record<BackendSettings> kBackend{"BackendSettings",
                                       {text_field("base_url", &BackendSettings::base_url),
                                        text_field("ws_url", &BackendSettings::ws_url)}};

const Record<Youdao> kYoudao{
    "Youdao",
    {text_field("app_key", &Youdao::app_key), text_field("app_secret", &Youdao::app_secret)}};

const Record<Tencent> kTencent{
    "Tencent",
    {text_field("api_key", &Tencent::api_key), text_field("secret_id", &Tencent::secret_id),
     text_field("map_key", &Tencent::map_key)}};

const Record<MinioSettings> kMinio{
    "MinioSettings",
    {text_field("endpoint", &MinioSettings::endpoint), text_field("bucket", &MinioSettings::bucket),
     text_field("access_key", &MinioSettings::access_key),
     text_field("secret_key", &MinioSettings::secret_key),
     text_field("region", &MinioSettings::region),
     text_field("download_domain", &MinioSettings::download_domain)}};

// urls is a list of texts, which text_field cannot take, so its field is written out here,
// required like the others.
const Record<IceServer> kIceServer{"IceServer",
                                   {{"urls", false,
                                     [](IceServer& r, const ConfigValue& v, const std::string& p) {
                                       return read_text_list(r.urls, v, p);
                                     }},
                                    text_field("username", &IceServer::username),
                                    text_field("credential", &IceServer::credential)}};

// database and backend are required; the other four sections may be absent or null.
const Record<Settings> kSettings{
    "Settings",
    {section("database", &Settings::database, kDatabase),
     section("backend", &Settings::backend, kBackend),
     optional_section("youdao", &Settings::youdao, kYoudao),
     optional_section("tencent", &Settings::tencent, kTencent),
     optional_section("minio", &Settings::minio, kMinio),
     optional_section("ice_server", &Settings::ice_server, kIceServer)}};

}  // namespace

// The root may be a map keyed by section name or a sequence of six values in field order.
Result<Settings, std::string> read_settings(const ConfigValue& root) {
  return read_record(kSettings, root, "");
}

}  // namespace zephyn::configuration
