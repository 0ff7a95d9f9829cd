/*
 * Turns a local-file URL path into an opened file that has been checked against the scope, or into
 * a refusal. The path is cut at its query, percent-decoded to raw bytes, checked to be absolute
 * and placed in the file-system scope. It is then opened beneath that scope's root and checked
 * again against the real path of the open descriptor. The answer carries that descriptor, so the
 * bytes sent come from the file that passed both checks.
 */
#include "manifest/asset_local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "manifest/asset_server.h"

namespace zephyn::manifest {
namespace {

// Returns -1 for a non-hex character, which makes percent_decode_bytes keep the escape as written.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

LocalFileAnswer refused(int status, std::string message) {
  LocalFileAnswer answer;
  answer.status = status;
  answer.mime_type = "text/plain";
  answer.message = std::move(message);
  return answer;
}

}  // namespace

std::string percent_decode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both escape digits must be present: "a%20b" gives "a b", while "%G1" or a trailing "%4" is
    // copied through unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

LocalFileAnswer local_file_answer(std::string_view url_path, const BaseDirectories& dirs) {
  if (const std::size_t cut = url_path.find_first_of("?#"); cut != std::string_view::npos) {
    url_path = url_path.substr(0, cut);
  }
  const std::string decoded = percent_decode_bytes(url_path);
  // A NUL would cut the path short in the system calls below; no real path has one.
  if (decoded.find('\0') != std::string::npos) return refused(400, "invalid path");
  const std::filesystem::path path(decoded);
  if (!path.is_absolute()) return refused(400, "invalid path: " + decoded);
  const auto place = locate_in_fs_scope(path, dirs);
  if (!place) return refused(403, forbidden_path_text(path));

  // Not blocking on open: a FIFO in the scope must neither hang the request nor pass as a file.
  auto fd = safe_open::open_beneath(place->root, place->relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    const std::error_code ec = fd.error();
    // A cross-device link or a symlink loop is refused as outside the scope (403); any other open
    // failure counts as a missing file (404).
    if (ec == std::errc::cross_device_link || ec == std::errc::too_many_symbolic_link_levels)
      return refused(403, forbidden_path_text(path));
    return refused(404, "file not found: " + decoded);
  }
  auto real = safe_open::real_path(fd->get());
  // The real path of the open descriptor is checked against the scope again, and the answer names
  // it as the file to send.
  if (!real || !local_file_allowed(*real, dirs)) return refused(403, forbidden_path_text(path));
  struct stat st {};
  // Directories, FIFOs and other non-regular files count as not found.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode))
    return refused(404, "file not found: " + decoded);

  std::array<char, 64> head{};
  // pread at offset 0 leaves the descriptor's position unchanged. On an empty file or a failed
  // read the head is empty, so no signature matches and the type comes from the extension.
  const ssize_t got = ::pread(fd->get(), head.data(), head.size(), 0);
  const auto read = got > 0 ? static_cast<std::size_t>(got) : 0;

  LocalFileAnswer answer;
  answer.file = std::move(*real);
  answer.opened = std::make_shared<FileDescriptor>(std::move(*fd));
  answer.mime_type =
      asset_mime_type(path.filename().string(),
                      std::span(reinterpret_cast<const std::uint8_t*>(head.data()), read));
  return answer;
}

}  // namespace zephyn::manifest
