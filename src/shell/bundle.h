// How the running program was installed, as far as its own path tells.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zephyn::shell {

// "deb" for a program under /usr/bin, /usr/lib, /usr/libexec or /opt, where a Debian package
// puts it (a program the administrator built into /usr/local is none); none for any other
// path, such as a build tree.
std::optional<std::string> bundle_type(const std::filesystem::path& executable);

// The running program's own file (empty when it cannot be read).
std::filesystem::path running_executable();

}  // namespace zephyn::shell
