// Reading and showing described settings records: one reader applies the presence rules and
// error texts to every record, and one writer gives every record its debugging form.
#include "configuration/settings_record.h"

#include <fmt/format.h>

#include <algorithm>

namespace zephyn::configuration {

namespace {

using Kind = ConfigValue::Kind;

std::string child_path(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

std::string missing(std::string_view path) {
  return fmt::format("missing configuration field \"{}\"", path);
}

}  // namespace

// Any scalar becomes text through scalar_text, so true reads as "true" and 1.5 as "1.5"; null,
// sequences and maps are type errors naming "a string".
ReadError read_text(std::string& out, const ConfigValue& v, const std::string& path) {
  auto text = scalar_text(v);
  if (!text) return type_error(v, "a string", path);
  out = std::move(*text);
  return std::nullopt;
}

// A lone text is not taken as a one-item list; item paths carry their index, as in
// ice_server.urls[0].
ReadError read_text_list(std::vector<std::string>& out, const ConfigValue& v,
                         const std::string& path) {
  if (v.kind != Kind::List) return type_error(v, "a sequence", path);
  out.clear();
  for (std::size_t i = 0; i < v.list.size(); ++i) {
    std::string item;
    if (auto e = read_text(item, v.list[i], fmt::format("{}[{}]", path, i))) return e;
    out.push_back(std::move(item));
  }
  return std::nullopt;
}

// Writes through each field's type-erased read into out, which must point at the record type the
// fields were made for. The first failure is returned, and fields read before it stay written.
ReadError read_record(const SettingsRecord& record, void* out, const ConfigValue& v,
                      const std::string& path) {
  const auto& fields = record.fields;
  const auto n = fields.size();
  if (v.kind == Kind::Map) {
    std::vector<bool> seen(n, false);
    for (const auto& [key, child] : v.map) {
      for (std::size_t i = 0; i < n; ++i) {
        if (key != fields[i].json.key) continue;
        if (auto e = fields[i].read(out, child, child_path(path, key))) return e;
        seen[i] = true;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      // Checked only once every key has been read, so the first missing required field in field
      // order is named, as in missing configuration field "minio.bucket".
      if (!seen[i] && !record.optional(i)) return missing(child_path(path, fields[i].json.key));
    }
    return std::nullopt;
  }
  if (v.kind == Kind::List) {
    // A sequence fills the fields by position; every field needs an element.
    if (v.list.size() < n) {
      std::string text = fmt::format("invalid length {}, expected struct {} with {} element{}",
                                     v.list.size(), record.type_name, n, n == 1 ? "" : "s");
      if (!path.empty()) text += fmt::format(" for key `{}`", path);
      return text;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (auto e = fields[i].read(out, v.list[i], fmt::format("{}[{}]", path, i))) return e;
    }
    return std::nullopt;
  }
  return type_error(v, fmt::format("struct {}", record.type_name), path);
}

// Gives the form Youdao { app_key: "k", app_secret: "***" }; each field's show chooses quoting,
// masking or "***" from its Shown.
void show_record(std::string& out, const SettingsRecord& record, const void* in) {
  out += record.type_name;
  out += " { ";
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    const SettingsField& f = record.fields[i];
    if (i > 0) out += ", ";
    out += f.json.key;
    out += ": ";
    f.show(out, in, f.shown);
  }
  out += " }";
}

std::string mask_url_token(std::string_view url) {
  const std::size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, query + 1));
  std::size_t pos = query + 1;
  // A trailing '?' gives one empty parameter at pos == size, which is copied and ends the loop.
  while (pos <= url.size()) {
    std::size_t end = url.find_first_of("&#", pos);
    if (end == std::string_view::npos) end = url.size();
    const std::string_view param = url.substr(pos, end - pos);
    constexpr std::string_view kKey = "token=";
    // Only a parameter that begins with token= matches, so mytoken=x is kept as it is.
    const bool token = param.size() >= kKey.size() &&
                       std::equal(kKey.begin(), kKey.end(), param.begin(), [](char k, char c) {
                         return k == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
                       });
    out += token ? std::string(param.substr(0, kKey.size())) + "***" : std::string(param);
    if (end == url.size()) break;
    if (url[end] == '#') {
      out += url.substr(end);  // the fragment is not part of the query
      break;
    }
    out += '&';
    pos = end + 1;
  }
  return out;
}

// Secret fields never reach this, because setting's show writes "***" before it calls the value's
// show.
void show_text(std::string& out, std::string_view text, Shown shown) {
  out += debug_quote(shown == Shown::Address ? mask_url_token(text) : std::string(text));
}

}  // namespace zephyn::configuration
