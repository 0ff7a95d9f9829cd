#include "common/files_meta.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/async.h"
#include "shell/ipc.h"

namespace zephyn::common {
namespace {

// Returned for an empty extension, one longer than 16 characters, or one not found in the table.
constexpr std::string_view kFallbackMime = "application/octet-stream";

struct MimeEntry {
  std::string_view extension;  // lower case
  std::string_view mime;
};

// Common extensions, sorted by extension for a binary search.
constexpr std::array<MimeEntry, 156> kMimeTypes{{
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"abw", "application/x-abiword"},
    {"ai", "application/postscript"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"amr", "audio/amr"},
    {"apk", "application/vnd.android.package-archive"},
    {"apng", "image/apng"},
    {"arc", "application/x-freearc"},
    {"asf", "video/x-ms-asf"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"azw", "application/vnd.amazon.ebook"},
    {"bat", "application/x-msdownload"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz", "application/x-bzip"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/x-c"},
    {"cab", "application/vnd.ms-cab-compressed"},
    {"cda", "application/x-cdf"},
    {"cpp", "text/x-c"},
    {"crt", "application/x-x509-ca-cert"},
    {"csh", "application/x-csh"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"deb", "application/vnd.debian.binary-package"},
    {"dmg", "application/x-apple-diskimage"},
    {"doc", "application/msword"},
    {"docm", "application/vnd.ms-word.document.macroenabled.12"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"dot", "application/msword"},
    {"dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
    {"eml", "message/rfc822"},
    {"eot", "application/vnd.ms-fontobject"},
    {"eps", "application/postscript"},
    {"epub", "application/epub+zip"},
    {"exe", "application/x-msdownload"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"go", "text/x-go"},
    {"gz", "application/gzip"},
    {"h", "text/x-c"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"hpp", "text/x-c"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"ics", "text/calendar"},
    {"ini", "text/plain"},
    {"iso", "application/x-iso9660-image"},
    {"jar", "application/java-archive"},
    {"java", "text/x-java-source"},
    {"jfif", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"key", "application/vnd.apple.keynote"},
    {"kt", "text/x-kotlin"},
    {"log", "text/plain"},
    {"lz", "application/x-lzip"},
    {"lzma", "application/x-lzma"},
    {"m3u", "audio/x-mpegurl"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mkv", "video/x-matroska"},
    {"mobi", "application/x-mobipocket-ebook"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpkg", "application/vnd.apple.installer+xml"},
    {"msg", "application/vnd.ms-outlook"},
    {"msi", "application/x-msdownload"},
    {"numbers", "application/vnd.apple.numbers"},
    {"odg", "application/vnd.oasis.opendocument.graphics"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"ogx", "application/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"pages", "application/vnd.apple.pages"},
    {"pdf", "application/pdf"},
    {"pem", "application/x-pem-file"},
    {"php", "application/x-httpd-php"},
    {"pl", "text/x-perl"},
    {"png", "image/png"},
    {"pot", "application/vnd.ms-powerpoint"},
    {"potx", "application/vnd.openxmlformats-officedocument.presentationml.template"},
    {"pps", "application/vnd.ms-powerpoint"},
    {"ppsx", "application/vnd.openxmlformats-officedocument.presentationml.slideshow"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptm", "application/vnd.ms-powerpoint.presentation.macroenabled.12"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"py", "text/x-python"},
    {"rar", "application/vnd.rar"},
    {"rb", "text/x-ruby"},
    {"rpm", "application/x-rpm"},
    {"rs", "text/x-rust"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"sql", "application/sql"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"tar", "application/x-tar"},
    {"tgz", "application/gzip"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"ts", "video/mp2t"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"vsd", "application/vnd.visio"},
    {"vsdx", "application/vnd.ms-visio.drawing"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"wps", "application/vnd.ms-works"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroenabled.12"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"xz", "application/x-xz"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
}};

// The comparison is by byte value, so digits sort before letters: "3g2" comes before "7z", which
// comes before "aac". An entry out of place fails the build rather than being silently missed at
// lookup. Extensions must also stay lower case, because mime_type_for lowers only the key it
// searches for.
static_assert(std::is_sorted(kMimeTypes.begin(), kMimeTypes.end(),
                             [](const MimeEntry& a, const MimeEntry& b) {
                               return a.extension < b.extension;
                             }),
              "the MIME table must stay sorted by extension");

bool is_remote(std::string_view path) {
  return path.starts_with("http://") || path.starts_with("https://");
}

// Whether the path names something on disk, links followed. A NUL byte would cut the
// path short, so such a path names nothing.
bool exists_on_disk(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  // Any stat failure, such as a missing file or an unreadable parent folder, counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

const json::RecordInfo& describe(json::Tag<FileMeta>) {
  static const json::RecordInfo info = json::record(
      "FileMeta",
      {json::field<&FileMeta::name>("name"), json::field<&FileMeta::path>("path"),
       json::field<&FileMeta::file_type>("file_type"),
       json::field<&FileMeta::mime_type>("mime_type"), json::field<&FileMeta::exists>("exists")});
  return info;
}

// Walks the slash-separated parts and remembers the last one that is neither empty nor ".". For
// example, "/a/b.txt/./" splits into "", "a", "b.txt", ".", "" and gives "b.txt". A ".." is
// dropped only when it is the last part kept: "a/../b" gives "b". The result points into `path`,
// so `path` must outlive it.
std::string_view final_component(std::string_view path) {
  std::string_view last;
  std::size_t pos = 0;
  // The `<=` lets the text after the last slash be read as a part. For "a/b", pos reaches 2, no
  // further slash is found, and "b" is read before pos becomes 4. An empty path yields one empty
  // part and so an empty result.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") last = part;
    pos = slash + 1;
  }
  return last == ".." ? std::string_view() : last;
}

std::string_view extension_of(std::string_view name) {
  // Examples: "archive.tar.gz" gives "gz". ".bashrc" has its only dot at 0, so it gives none.
  // "name." gives an empty extension, which maps to the fallback type.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::string_view mime_type_for(std::string_view extension) {
  // The length check rejects long text before it is copied for the search.
  if (extension.empty() || extension.size() > 16) return kFallbackMime;
  std::string lower(extension);
  // Only ASCII letters are lowered: "JPG" becomes "jpg" and maps to image/jpeg. Other bytes are
  // kept as they are, so they never match a table entry.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // lower_bound finds the first entry not less than the key. That entry may only be a neighbour,
  // so the equality check below is still needed. For example, "jp" lands on "jpe" and falls back.
  auto it = std::lower_bound(
      kMimeTypes.begin(), kMimeTypes.end(), lower,
      [](const MimeEntry& e, const std::string& key) { return e.extension < key; });
  if (it == kMimeTypes.end() || it->extension != lower) return kFallbackMime;
  return it->mime;
}

FileMeta describe_path(const std::string& path) {
  FileMeta meta;
  const std::string_view name = final_component(path);
  const std::string_view extension = extension_of(name);
  meta.name = std::string(name);
  meta.path = path;
  meta.file_type = std::string(extension);
  meta.mime_type = std::string(mime_type_for(extension));
  // Short-circuit evaluation keeps web addresses away from stat.
  meta.exists = !is_remote(path) && exists_on_disk(path);
  return meta;
}

// The output keeps the input's order and length. A repeated path is described again each time it
// appears.
std::vector<FileMeta> describe_paths(const std::vector<std::string>& paths) {
  std::vector<FileMeta> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(describe_path(p));
  return out;
}

namespace {

Awaitable<CommandResult> get_files_meta(std::vector<std::string> paths) {
  // One stat per local path: off the runtime's threads.
  auto work = [list = std::move(paths)] { return json::encode(describe_paths(list)); };
  std::string text = co_await blocking(std::move(work));
  co_return shell::raw_json(std::move(text));
}

}  // namespace

// get_files_meta takes one argument, "filesPath", which is an array of path strings.
void register_common_commands(CommandRegistry& registry) {
  registry.add_async<&get_files_meta>(command_name::get_files_meta,
                                      arg<std::vector<std::string>, "filesPath">);
}

}  // namespace zephyn::common
