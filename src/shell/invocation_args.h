// The decoding of one named argument of a module command (Invocation::arg).
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "shell/ipc.h"

namespace zephyn::shell {

template <class T>
Result<T, std::string> Invocation::arg(std::string_view key) const {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end()) {
    if constexpr (::zephyn::json::detail::is_optional<T>) {
      return T{};
    } else {
      return Err(missing_key_text(key));
    }
  }
  auto r = ::zephyn::json::decode<T>(*it);
  if (!r) return Err(arg_error(key, r.error()));
  return r;
}

}  // namespace zephyn::shell
