// The permission table through which pages reach the platform modules' commands
// ("plugin:<module>|<command>"), and the decision taken for every invocation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zephyn::manifest {

// Where a page comes from: the program's own embedded front end, or anything else.
struct GrantOrigin {
  bool local = true;
  std::string remote_url_pattern;  // set only for remote grants (none in this table)
};

struct CommandGrant {
  GrantOrigin origin;
  std::vector<std::string> windows;   // glob patterns on the calling window's label
  std::vector<std::string> webviews;  // glob patterns on the calling webview's label
  std::optional<std::uint64_t> scope_id;
};

// One scope: each entry is a JSON object {"url": pattern} or {"path": pattern}.
struct PermissionScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct PermissionTable {
  // Names of the modules that bring permission data, in byte order; not read by the decision.
  std::vector<std::string> module_manifests;
  GrantMap allowed;
  GrantMap denied;
  std::map<std::uint64_t, PermissionScope> command_scopes;
  std::map<std::string, PermissionScope, std::less<>> global_scopes;
  // The application's own commands are not looked up in the table.
  bool app_command_check = false;
};

// The table of this build, made once on first use and read-only afterwards.
const PermissionTable& permission_table();

// The shell's channel-data command is let through without a grant.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";
inline constexpr std::string_view kPluginPrefix = "plugin:";

// "Command {} not allowed by ACL" with the full command name.
std::string acl_refusal(std::string_view command);

// Glob match of a window or webview label: "*" any run of characters, "?" one character.
bool label_matches(std::string_view pattern, std::string_view label);

// The grants of `key` that match the caller; empty when the key is denied or has none.
std::vector<const CommandGrant*> matching_grants(const PermissionTable& table, std::string_view key,
                                                 std::string_view window_label,
                                                 std::string_view webview_label,
                                                 bool is_local_origin);

// The decision for a module command: ok, or the refusal text "Command {} not allowed by ACL".
// The webview label defaults to the window's (one webview per window).
Result<void, std::string> check_plugin_invocation(const PermissionTable& table,
                                                  std::string_view command_key,
                                                  std::string_view window_label,
                                                  bool is_local_origin);
Result<void, std::string> check_plugin_invocation(const PermissionTable& table,
                                                  std::string_view command_key,
                                                  std::string_view window_label,
                                                  std::string_view webview_label,
                                                  bool is_local_origin);

// The decision for any invocation: module commands go through the table; the application's
// own commands are answered only for the program's own pages (remote pages get the same
// refusal text), and otherwise go on to the dispatcher.
Result<void, std::string> check_invocation(const PermissionTable& table, std::string_view command,
                                           std::string_view window_label, bool is_local_origin);

// The scope entries a module applies to a call that was let through: the union of the scopes
// named by the matching grants, then the module's global scope.
struct ResolvedScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};
ResolvedScope resolve_scope(const PermissionTable& table, std::string_view key,
                            std::string_view window_label, bool is_local_origin);

// "fs" from "plugin:fs|read_file"; empty when the key has no module part.
std::string_view module_of(std::string_view key);

}  // namespace zephyn::manifest
