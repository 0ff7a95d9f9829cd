/*
 * Rejects each call to a module this platform lacks, replying once.
 */
#include "shell/module.h"

namespace zephyn::shell {

void UnavailableModule::invoke(App&, Invocation& inv, std::string_view command) {
  inv.responder.reject(not_available_text(name_, command));
}

}  // namespace zephyn::shell
