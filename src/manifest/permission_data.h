// The generated permission data (permission_data.cpp), in the plain form the generator writes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zephyn::manifest::data {

struct RawGrant {
  std::string_view key;
  std::uint64_t scope_id;  // 0: the grant has no scope
};

struct RawScopeEntry {
  std::uint64_t scope_id;
  std::string_view kind;  // "url" or "path"
  std::string_view pattern;
};

struct RawGlobalEntry {
  std::string_view module;
  std::string_view kind;
  std::string_view pattern;
};

std::span<const std::string_view> module_manifests();
std::span<const RawGrant> grants();
std::span<const RawScopeEntry> command_scopes();
std::span<const RawGlobalEntry> global_scopes();

}  // namespace zephyn::manifest::data
