/*
 * Maps a request path to an asset-table key and a media type, and builds the response from them.
 * get_asset drops the query, normalises the path with asset_key, and falls back through page names
 * to "/index.html" when the key is missing. It then decompresses the entry and types it with
 * asset_mime_type, which asks sniff for known leading bytes before it consults the extension
 * table. asset_key relies on percent_decode_lossy to decode the path.
 */
#include "manifest/asset_server.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/log.h"
#include "base/text.h"

namespace zephyn::manifest {
namespace {

constexpr std::string_view kLogTarget = "zephyn_app_lib::manifest::asset_server";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False when the content is too short to hold the magic at offset at, so short or empty content
// never matches and no read goes past its end.
bool starts_with(std::span<const std::uint8_t> content, std::size_t at, std::string_view magic) {
  return content.size() >= at + magic.size() &&
         std::memcmp(content.data() + at, magic.data(), magic.size()) == 0;
}

// Formats told apart by their leading bytes. Text formats (HTML, scripts, styles, SVG) are
// left to the extension.
std::optional<std::string_view> sniff(std::span<const std::uint8_t> c) {
  using namespace std::string_view_literals;
  // Order matters where signatures overlap. The three RIFF containers differ only at byte 8, and
  // the specific ftyp brands (avif, M4A) must be tested before the plain ftyp, which types any
  // other brand as video/mp4.
  if (starts_with(c, 0, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with(c, 0, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with(c, 0, "GIF87a"sv) || starts_with(c, 0, "GIF89a"sv)) return "image/gif";
  if (starts_with(c, 0, "RIFF"sv) && starts_with(c, 8, "WEBP"sv)) return "image/webp";
  if (starts_with(c, 0, "RIFF"sv) && starts_with(c, 8, "WAVE"sv)) return "audio/wav";
  if (starts_with(c, 0, "RIFF"sv) && starts_with(c, 8, "AVI "sv)) return "video/x-msvideo";
  // A BMP file header is 14 bytes, so "BM" in shorter content is not taken as an image.
  if (starts_with(c, 0, "BM"sv) && c.size() >= 14) return "image/bmp";
  if (starts_with(c, 0, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts_with(c, 4, "ftypavif"sv)) return "image/avif";
  if (starts_with(c, 4, "ftypM4A"sv)) return "audio/mp4";
  if (starts_with(c, 4, "ftyp"sv)) return "video/mp4";
  if (starts_with(c, 0, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
  if (starts_with(c, 0, "ID3"sv)) return "audio/mpeg";
  // Example: 0xFF 0xFB has the sync bits set and layer bits 01, so it is MPEG audio. 0xFF 0xF1 has
  // layer bits 00 and falls to the AAC test below, where 0xF1 & 0xF6 is 0xF0.
  if (c.size() >= 2 && c[0] == 0xFF && (c[1] & 0xE0) == 0xE0 && (c[1] & 0x06) != 0) {
    // An MPEG audio frame header (layer bits not zero); AAC's ADTS has layer 0.
    return "audio/mpeg";
  }
  if (c.size() >= 2 && c[0] == 0xFF && (c[1] & 0xF6) == 0xF0) return "audio/aac";
  if (starts_with(c, 0, "OggS"sv)) return "audio/ogg";
  if (starts_with(c, 0, "fLaC"sv)) return "audio/x-flac";
  if (starts_with(c, 0, "wOF2"sv)) return "font/woff2";
  if (starts_with(c, 0, "wOFF"sv)) return "font/woff";
  if (starts_with(c, 0, "OTTO"sv)) return "font/otf";
  if (starts_with(c, 0, "\x00\x01\x00\x00\x00"sv)) return "font/ttf";
  if (starts_with(c, 0,
                  "\x00"
                  "asm"sv))
    return "application/wasm";
  if (starts_with(c, 0, "%PDF-"sv)) return "application/pdf";
  if (starts_with(c, 0, "PK\x03\x04"sv)) return "application/zip";
  if (starts_with(c, 0, "\x1F\x8B"sv)) return "application/gzip";
  return std::nullopt;
}

struct ExtensionType {
  std::string_view extension;
  std::string_view mime;
};

// by_extension scans this table linearly with the extension already lowercased, so every entry is
// written in lowercase.
constexpr std::array<ExtensionType, 30> kExtensionTypes{{
    {"aac", "audio/aac"},         {"avif", "image/avif"},      {"bmp", "image/bmp"},
    {"css", "text/css"},          {"csv", "text/csv"},         {"gif", "image/gif"},
    {"htm", "text/html"},         {"html", "text/html"},       {"ico", "image/vnd.microsoft.icon"},
    {"jpeg", "image/jpeg"},       {"jpg", "image/jpeg"},       {"js", "text/javascript"},
    {"json", "application/json"}, {"map", "application/json"}, {"mjs", "text/javascript"},
    {"mp3", "audio/mpeg"},        {"mp4", "video/mp4"},        {"ogg", "audio/ogg"},
    {"otf", "font/otf"},          {"pdf", "application/pdf"},  {"png", "image/png"},
    {"svg", "image/svg+xml"},     {"ttf", "font/ttf"},         {"txt", "text/plain"},
    {"wasm", "application/wasm"}, {"wav", "audio/wav"},        {"webm", "video/webm"},
    {"webp", "image/webp"},       {"woff", "font/woff"},       {"woff2", "font/woff2"},
}};

// Takes the text after the last "." of the last path component: "/img/A.PNG" gives "png" and so
// image/png, while "/v1.2/readme" has no dot in its name and gives nothing.
std::optional<std::string_view> by_extension(std::string_view key) {
  const std::size_t slash = key.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  for (const ExtensionType& t : kExtensionTypes) {
    if (t.extension == ext) return t.mime;
  }
  return std::nullopt;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Same escape rule as percent_decode_bytes; only the final UTF-8 step differs.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return text::utf8_lossy_bytewise(bytes);
}

std::string asset_key(std::string_view path) {
  // Only one trailing slash is removed, and before decoding, so an encoded "%2F" still becomes "/"
  // and splits like a literal one.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::string decoded = percent_decode_lossy(path);
  std::string_view rest = decoded;
  if (rest.empty()) return "/index.html";
  if (rest.front() == '/') rest.remove_prefix(1);

  std::string key;
  // Example: "/a//./b\\c/" loses its trailing and leading slashes and splits into a, "", ".", b
  // and c, giving "/a/b/c". A bare "/" becomes "" and so "/index.html".
  while (true) {
    const std::size_t sep = rest.find_first_of("/\\");
    const std::string_view part = rest.substr(0, sep);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return key;
}

std::string asset_mime_type(std::string_view key, std::span<const std::uint8_t> content) {
  const std::optional<std::string_view> ext = by_extension(key);
  // SVG is typed by extension alone, before any sniffing; "svg" is in kExtensionTypes, so ext
  // holds a value here.
  if (ends_with(key, ".svg")) return std::string(*ext);
  if (std::optional<std::string_view> sniffed = sniff(content)) return std::string(*sniffed);
  return std::string(ext.value_or("application/octet-stream"));
}

std::optional<AssetResponse> get_asset(const AssetTable& table, std::string_view path) {
  if (const std::size_t cut = path.find_first_of("?#"); cut != std::string_view::npos)
    path = path.substr(0, cut);

  std::string key = asset_key(path);
  // A route, a missing script or a mistyped path: try the usual page names, then the page.
  if (!table.contains(key)) {
    std::string trimmed(path);
    if (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    const std::array<std::string, 3> fallbacks{trimmed + ".html", trimmed + "/index.html",
                                               "index.html"};
    for (const std::string& fallback : fallbacks) {
      // Logged once for each candidate, naming the key that was just missed.
      logging::debug(kLogTarget, "Asset `{}` not found; fallback to {}", key, fallback);
      key = asset_key(fallback);
      if (table.contains(key)) break;
    }
  }

  // The entry is decompressed on every request, and its type is sniffed from the start of the
  // decompressed body under the key that answered.
  std::optional<Bytes> body = table.get(key);
  if (!body) return std::nullopt;
  AssetResponse response;
  response.mime_type = asset_mime_type(key, *body);
  response.key = std::move(key);
  response.body = std::move(*body);
  return response;
}

}  // namespace zephyn::manifest
