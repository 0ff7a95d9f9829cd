/*
 * Reads an invocation's "rid" argument as a resource id, giving nothing for any other value or
 * kind.
 */
#include "plugins/module_args.h"

namespace zephyn::plugins {

std::optional<shell::ResourceId> rid_arg(const shell::Invocation& inv) {
  if (!inv.args.is_object()) return std::nullopt;
  auto it = inv.args.find("rid");
  if (it == inv.args.end() || !it->is_number_integer()) return std::nullopt;
  // A negative signed integer is refused before the unsigned read, which would wrap it.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
  const auto n = it->get<std::uint64_t>();
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<shell::ResourceId>(n);
}

}  // namespace zephyn::plugins
