// The local-file scheme: pages show local pictures, videos and downloaded files by path.
// Only paths inside the file-system scope's path patterns are served; the rest of the disk
// is refused.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/safe_open.h"
#include "manifest/scope.h"

namespace zephyn::manifest {

struct LocalFileAnswer {
  int status = 200;            // 200, 400 (not an absolute path), 403 (outside the scope), 404
  std::filesystem::path file;  // the real path of the file to send, when 200
  // The file to send, when 200: opened beneath its scope folder and checked where it lies, so
  // the bytes sent are those of the checked file whatever the name leads to by then.
  std::shared_ptr<FileDescriptor> opened;
  std::string mime_type;  // of the file, or "text/plain" for the refusal text
  std::string message;    // the refusal text, when not 200
};

// Percent-decodes `text` into raw bytes (file names need not be UTF-8); a malformed escape
// stays as written.
std::string percent_decode_bytes(std::string_view text);

// The answer for the URL path of a local-file request ("/home/ana/Downloads/a%20b.png").
LocalFileAnswer local_file_answer(std::string_view url_path, const BaseDirectories& dirs);

}  // namespace zephyn::manifest
