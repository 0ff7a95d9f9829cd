// The user's preferred UI languages, most preferred first, as language tags ("zh-CN").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephyn::shell {

// From LANGUAGE (a colon-separated list), else the first of LC_ALL, LC_MESSAGES, LANG that
// is set; "C" and "POSIX" name no language. "zh_CN.UTF-8@x" becomes "zh-CN".
std::vector<std::string> preferred_languages(
    const std::function<std::optional<std::string>(std::string_view)>& env = {});

}  // namespace zephyn::shell
