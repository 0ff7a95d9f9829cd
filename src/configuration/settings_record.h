// Settings record descriptions: each record of Settings is described once, by its type name
// and its fields (key, member, how the debugging form shows it), and that one list drives
// the three forms: the read from the merged settings tree, the JSON reply (through the JSON
// kit's record description) and the debugging form of log lines.
//
//   const SettingsRecord& describe_settings(json::Tag<Youdao>) {
//     static const SettingsRecord r = settings_record(
//         "Youdao", setting<&Youdao::app_key>("app_key"),
//         setting<&Youdao::app_secret>("app_secret", Shown::Secret));
//     return r;
//   }
//
// A std::optional member is an optional section (absent or null: none); every other field is
// required. Members are texts, lists of texts, or described records (optional or not).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "configuration/settings_tree.h"

namespace zephyn::configuration {

// How a value shows in the debugging form.
enum class Shown : std::uint8_t {
  Plain,    // quoted as it is
  Address,  // quoted, with the value of each "Token=" query parameter masked
  Secret,   // never: written as "***"
};

// The first failure of a read, with the dotted path of the value in its text; none on success.
using ReadError = std::optional<std::string>;

// One field of a settings record, with the member reached through type-erased accessors.
struct SettingsField {
  json::Field json;  // key, presence and the reply's writer
  Shown shown;
  ReadError (*read)(void* record, const ConfigValue& value, const std::string& path);
  void (*show)(std::string& out, const void* record, Shown shown);
};

struct SettingsRecord {
  std::string type_name;  // as failure texts and the debugging form name it
  std::vector<SettingsField> fields;
  json::RecordInfo json;  // the reply form: the same fields, in the same order

  bool optional(std::size_t i) const { return fields[i].json.presence == json::Presence::Optional; }
};

// Type-erased record reading and showing (settings_record.cpp).
ReadError read_record(const SettingsRecord& record, void* out, const ConfigValue& value,
                      const std::string& path);
void show_record(std::string& out, const SettingsRecord& record, const void* in);

// `url` with the value of each "Token=" query parameter (any letter case) replaced by "***".
std::string mask_url_token(std::string_view url);

ReadError read_text(std::string& out, const ConfigValue& value, const std::string& path);
ReadError read_text_list(std::vector<std::string>& out, const ConfigValue& value,
                         const std::string& path);
// A text quoted for the debugging form, its address token masked when shown as an address.
void show_text(std::string& out, std::string_view text, Shown shown);

template <class T>
concept DescribedSettings = requires {
  { describe_settings(json::Tag<T>{}) } -> std::same_as<const SettingsRecord&>;
};

// How one member type is read and shown. Records are the primary template.
template <class T>
struct SettingValue {
  static_assert(DescribedSettings<T>, "describe the record with settings_record");
  static ReadError read(T& out, const ConfigValue& v, const std::string& path) {
    return read_record(describe_settings(json::Tag<T>{}), &out, v, path);
  }
  static void show(std::string& out, const T& v, Shown) {
    show_record(out, describe_settings(json::Tag<T>{}), &v);
  }
};

template <>
struct SettingValue<std::string> {
  static ReadError read(std::string& out, const ConfigValue& v, const std::string& path) {
    return read_text(out, v, path);
  }
  static void show(std::string& out, const std::string& v, Shown shown) {
    show_text(out, v, shown);
  }
};

template <>
struct SettingValue<std::vector<std::string>> {
  static ReadError read(std::vector<std::string>& out, const ConfigValue& v,
                        const std::string& path) {
    return read_text_list(out, v, path);
  }
  static void show(std::string& out, const std::vector<std::string>& v, Shown shown) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ", ";
      show_text(out, v[i], shown);
    }
    out += ']';
  }
};

// An optional section: absent or null is none.
template <class S>
struct SettingValue<std::optional<S>> {
  static ReadError read(std::optional<S>& out, const ConfigValue& v, const std::string& path) {
    if (v.kind == ConfigValue::Kind::Null) {
      out.reset();
      return std::nullopt;
    }
    return SettingValue<S>::read(out.emplace(), v, path);
  }
  static void show(std::string& out, const std::optional<S>& v, Shown shown) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    SettingValue<S>::show(out, *v, shown);
    out += ')';
  }
};

template <auto M>
SettingsField setting(std::string_view key, Shown shown = Shown::Plain) {
  using C = typename json::detail::MemberOf<decltype(M)>::Class;
  using V = typename json::detail::MemberOf<decltype(M)>::Value;
  return SettingsField{
      json::field<M>(key),
      shown,
      [](void* r, const ConfigValue& v, const std::string& path) {
        return SettingValue<V>::read(static_cast<C*>(r)->*M, v, path);
      },
      [](std::string& out, const void* r, Shown s) {
        // A secret never reaches a log line, whatever its type.
        if (s == Shown::Secret) {
          out += "\"***\"";
          return;
        }
        SettingValue<V>::show(out, static_cast<const C*>(r)->*M, s);
      },
  };
}

// A record from its type name and its fields, in the order the reply and the debugging form
// list them.
template <class... Fields>
requires(std::same_as<Fields, SettingsField>&&...) SettingsRecord
    settings_record(std::string_view type_name, Fields... fields) {
  return SettingsRecord{
      std::string(type_name), {fields...}, json::record(type_name, {fields.json...})};
}

// The JSON kit writes a described settings record as its reply form.
template <DescribedSettings T>
const json::RecordInfo& describe(json::Tag<T>) {
  return describe_settings(json::Tag<T>{}).json;
}

}  // namespace zephyn::configuration
