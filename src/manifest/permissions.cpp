/*
 * Builds the process-wide permission table from the generated raw data and decides, for each
 * command call, whether the caller's window, webview and origin hold a matching grant.
 * matching_grants is the shared core. check_plugin_invocation and check_invocation turn its result
 * into ok or a refusal text, and resolve_scope gathers the scope entries of the same grants plus
 * the module's global scope. The table is built on first use and only read afterwards.
 */
#include "manifest/permissions.h"

#include <fmt/format.h>

#include <algorithm>

#include "manifest/glob.h"
#include "manifest/permission_data.h"

namespace zephyn::manifest {
namespace {

// Every generated grant becomes a local-origin grant for all windows with no webview patterns, and
// grants for the same key are appended in data order. Nothing here fills deny lists or the denied
// map.
PermissionTable make_table() {
  PermissionTable t;
  for (auto name : data::module_manifests()) t.module_manifests.emplace_back(name);
  for (const auto& g : data::grants()) {
    CommandGrant grant;
    grant.origin.local = true;
    grant.windows = {"*"};
    if (g.scope_id != 0) grant.scope_id = g.scope_id;
    // The lookup takes a string_view first, so a std::string key is built only when the key is
    // new.
    auto it = t.allowed.find(g.key);
    if (it == t.allowed.end())
      it = t.allowed.emplace(std::string(g.key), std::vector<CommandGrant>{}).first;
    it->second.push_back(std::move(grant));
  }
  // operator[] creates a scope the first time its id appears, and each raw entry becomes a
  // one-member JSON object such as {"path": pattern}.
  for (const auto& e : data::command_scopes())
    t.command_scopes[e.scope_id].allow.push_back(
        nlohmann::json{{std::string(e.kind), std::string(e.pattern)}});
  for (const auto& e : data::global_scopes()) {
    auto it = t.global_scopes.find(e.module);
    if (it == t.global_scopes.end())
      it = t.global_scopes.emplace(std::string(e.module), PermissionScope{}).first;
    it->second.allow.push_back(nlohmann::json{{std::string(e.kind), std::string(e.pattern)}});
  }
  return t;
}

// Webview patterns are tried before window patterns, and a match on either is enough. A "*"
// pattern also matches an empty label.
bool grant_matches(const CommandGrant& g, std::string_view window, std::string_view webview,
                   bool local) {
  // Remote grants would name URL patterns; this build has none, so a remote page matches no grant.
  if (g.origin.local != local || !local) return false;
  for (const auto& w : g.webviews)
    if (glob_matches(w, webview)) return true;
  for (const auto& w : g.windows)
    if (glob_matches(w, window)) return true;
  return false;
}

}  // namespace

const PermissionTable& permission_table() {
  static const PermissionTable table = make_table();
  return table;
}

std::string acl_refusal(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

bool label_matches(std::string_view pattern, std::string_view label) {
  return glob_matches(pattern, label);
}

// A key without the prefix or without '|', such as "plugin:fs", gives an empty module.
std::string_view module_of(std::string_view key) {
  if (!key.starts_with(kPluginPrefix)) return {};
  key.remove_prefix(kPluginPrefix.size());
  auto bar = key.find('|');
  return bar == std::string_view::npos ? std::string_view{} : key.substr(0, bar);
}

std::vector<const CommandGrant*> matching_grants(const PermissionTable& table, std::string_view key,
                                                 std::string_view window_label,
                                                 std::string_view webview_label,
                                                 bool is_local_origin) {
  std::vector<const CommandGrant*> out;
  // A key in the denied map yields nothing even when it also has allowed grants. The returned
  // pointers point into the table's vectors, so the table must outlive them.
  if (table.denied.find(key) != table.denied.end()) return out;
  auto it = table.allowed.find(key);
  if (it == table.allowed.end()) return out;
  for (const auto& g : it->second)
    if (grant_matches(g, window_label, webview_label, is_local_origin)) out.push_back(&g);
  return out;
}

Result<void, std::string> check_plugin_invocation(const PermissionTable& table,
                                                  std::string_view command_key,
                                                  std::string_view window_label,
                                                  std::string_view webview_label,
                                                  bool is_local_origin) {
  // The channel-data command carries no module capability of its own; a remote page still
  // gets nothing from it.
  if (command_key == kChannelFetchCommand && is_local_origin) return {};
  if (matching_grants(table, command_key, window_label, webview_label, is_local_origin).empty())
    return Err(acl_refusal(command_key));
  return {};
}

Result<void, std::string> check_plugin_invocation(const PermissionTable& table,
                                                  std::string_view command_key,
                                                  std::string_view window_label,
                                                  bool is_local_origin) {
  return check_plugin_invocation(table, command_key, window_label, window_label, is_local_origin);
}

Result<void, std::string> check_invocation(const PermissionTable& table, std::string_view command,
                                           std::string_view window_label, bool is_local_origin) {
  if (command.starts_with(kPluginPrefix))
    return check_plugin_invocation(table, command, window_label, is_local_origin);
  // The application's own commands are not in the table; only the program's pages may call them.
  if (!is_local_origin) return Err(acl_refusal(command));
  return {};
}

ResolvedScope resolve_scope(const PermissionTable& table, std::string_view key,
                            std::string_view window_label, bool is_local_origin) {
  ResolvedScope out;
  auto grants = matching_grants(table, key, window_label, window_label, is_local_origin);
  if (grants.empty()) return out;  // a refused call reaches no scope
  // Scope ids already merged are skipped, so two grants that both name scope 7 add its entries
  // once. Ids with no scope in the table add nothing.
  std::vector<std::uint64_t> seen;
  for (const auto* g : grants) {
    if (!g->scope_id) continue;
    if (std::find(seen.begin(), seen.end(), *g->scope_id) != seen.end()) continue;
    seen.push_back(*g->scope_id);
    auto s = table.command_scopes.find(*g->scope_id);
    if (s == table.command_scopes.end()) continue;
    out.allow.insert(out.allow.end(), s->second.allow.begin(), s->second.allow.end());
    out.deny.insert(out.deny.end(), s->second.deny.begin(), s->second.deny.end());
  }
  // The module's global scope comes after the grant scopes and is added only for keys with a
  // non-empty module part.
  if (auto m = module_of(key); !m.empty()) {
    if (auto gs = table.global_scopes.find(m); gs != table.global_scopes.end()) {
      out.allow.insert(out.allow.end(), gs->second.allow.begin(), gs->second.allow.end());
      out.deny.insert(out.deny.end(), gs->second.deny.begin(), gs->second.deny.end());
    }
  }
  return out;
}

}  // namespace zephyn::manifest
