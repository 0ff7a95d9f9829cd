/*
 * Builds one webview's three budgets with their fixed limits, lowering only the descriptor limit
 * to fit the process's open-file limit. Also formats the refusal text for too many descriptors.
 */
#include "shell/budget.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>

namespace zephyn::shell {

WebviewBudgets WebviewBudgets::make() {
  std::uint64_t descriptors = kMaxDescriptors;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    descriptors = std::min<std::uint64_t>(descriptors, std::max<std::uint64_t>(rl.rlim_cur / 4, 1));
  return WebviewBudgets{std::make_shared<Budget>(descriptors),
                        std::make_shared<Budget>(kImageBytes),
                        std::make_shared<Budget>(kBodyBytes)};
}

std::string too_many_resources_text(std::uint64_t limit) {
  return fmt::format("too many open resources ({})", limit);
}

}  // namespace zephyn::shell
