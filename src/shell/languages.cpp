/*
 * Builds the user's preferred language tags from the environment, read through the given lookup or
 * else getenv. A LANGUAGE priority list is used when it yields any tag. Otherwise the first
 * non-empty of LC_ALL, LC_MESSAGES and LANG gives at most one tag.
 */
#include "shell/languages.h"

#include <cstdlib>

namespace zephyn::shell {
namespace {

// "zh_CN.UTF-8@cjk" -> "zh-CN"; empty for "C" and "POSIX".
std::string to_tag(std::string_view locale) {
  if (auto at = locale.find('@'); at != std::string_view::npos) locale = locale.substr(0, at);
  if (auto dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string tag(locale);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

}  // namespace

std::vector<std::string> preferred_languages(
    const std::function<std::optional<std::string>(std::string_view)>& env) {
  // A given lookup replaces getenv entirely, even for names it answers with nullopt.
  auto get = [&](std::string_view name) -> std::optional<std::string> {
    if (env) return env(name);
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  std::vector<std::string> out;
  // LANGUAGE is a priority list and wins over the locale variables.
  if (auto list = get("LANGUAGE"); list && !list->empty()) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      auto tag = to_tag(rest.substr(0, colon));
      // Empty and "C" entries, as in "C::de", add nothing.
      if (!tag.empty()) out.push_back(std::move(tag));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    // A LANGUAGE holding only such entries falls through to the locale variables.
    if (!out.empty()) return out;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = get(name);
    if (!v || v->empty()) continue;
    auto tag = to_tag(*v);
    if (!tag.empty()) out.push_back(std::move(tag));
    // Only the first non-empty variable counts: LC_ALL=C gives an empty list without LANG being
    // read.
    break;
  }
  return out;
}

}  // namespace zephyn::shell
