/*
 * Hands a job to the blocking pool of the app's runtime through post_blocking.
 */
#include "base/async_runtime.h"
#include "shell/app.h"
#include "shell/core_modules.h"

namespace zephyn::shell {

void post_to_blocking_pool(App& app, std::function<void()> job) {
  app.runtime().post_blocking(std::move(job));
}

}  // namespace zephyn::shell
