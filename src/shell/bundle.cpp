/*
 * Tells how the program was installed from its own path. The executable's link in /proc is read,
 * then its normalized path is matched against package directory prefixes.
 */
#include "shell/bundle.h"

#include <array>
#include <string_view>

namespace zephyn::shell {

std::optional<std::string> bundle_type(const std::filesystem::path& executable) {
  static constexpr std::array<std::string_view, 4> kPackagePrefixes{"/usr/bin/", "/usr/lib/",
                                                                    "/usr/libexec/", "/opt/"};
  // Normalizing first means a path like /usr/local/../bin/app counts as /usr/bin/app.
  const std::string path = executable.lexically_normal().string();
  for (std::string_view prefix : kPackagePrefixes) {
    if (path.starts_with(prefix)) return std::string("deb");
  }
  return std::nullopt;
}

std::filesystem::path running_executable() {
  std::error_code ec;
  // A link that cannot be read gives an empty path, which matches no prefix, so bundle_type
  // reports no package.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace zephyn::shell
