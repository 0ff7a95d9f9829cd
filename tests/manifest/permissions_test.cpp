/*
 * Checks the resolved permission table and the decisions made from it. This covers per-module
 * counts of command keys and grants, which grants name scope ids and what those scopes hold, the
 * order of keys, and whether a command from a given window and origin is admitted. It also covers
 * the glob matcher behind window patterns and how allow entries are gathered for one call. Keys
 * take the form "plugin:<module>|<command>", and module_of yields the module part. Most tests read
 * the shared table; one builds its own small table so each matching rule shows alone.
 */
#include "manifest/permissions.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "manifest/glob.h"

namespace zephyn::manifest {
namespace {

// Returns the same reference as permission_table, only shortening the many calls below.
const PermissionTable& table() { return permission_table(); }

TEST(PermissionTable, HoldsTheResolvedCounts) {
  std::set<std::string> modules;
  size_t grants = 0, scoped = 0;
  for (const auto& [key, list] : table().allowed) {
    ASSERT_FALSE(list.empty()) << key;
    modules.insert(std::string(module_of(key)));
    for (const auto& g : list) {
      ++grants;
      // scope_id is optional, so adding has_value() counts only grants that name a scope.
      scoped += g.scope_id.has_value();
      EXPECT_TRUE(g.origin.local) << key;
      EXPECT_EQ(g.windows, std::vector<std::string>{"*"}) << key;
      EXPECT_TRUE(g.webviews.empty()) << key;
    }
  }
  // These totals are the sums of the per-module rows in the next test. The 24 rows add up to 204
  // keys and 291 grants, so both tests change together.
  EXPECT_EQ(modules.size(), 24u);
  EXPECT_EQ(table().allowed.size(), 204u);
  EXPECT_EQ(grants, 291u);
  // 34 is the count of nonzero ids listed in ScopedGrantsNameTheirScopes: 28 for fs, 5 for http
  // and 1 for opener.
  EXPECT_EQ(scoped, 34u);
  EXPECT_TRUE(table().denied.empty());
  EXPECT_FALSE(table().app_command_check);
  // There are 26 module manifests but only 24 modules with grants. upload is one manifest without
  // any grant, which is why its commands are refused in the decision test.
  EXPECT_EQ(table().module_manifests.size(), 26u);
  EXPECT_FALSE(modules.count("upload"));
  EXPECT_EQ(std::count(table().module_manifests.begin(), table().module_manifests.end(), "upload"),
            1);
}

TEST(PermissionTable, KeysAndGrantsPerModule) {
  struct Row {
    const char* module;
    size_t keys, grants;
  };
  // keys counts distinct commands of a module; grants counts entries across those commands.
  // dialog, with 3 keys and 8 grants, therefore has more than one grant per command.
  const Row rows[] = {
      {"app", 9, 9},
      {"autostart", 3, 3},
      {"clipboard-manager", 6, 6},
      {"dialog", 3, 8},
      {"event", 4, 9},
      {"fs", 22, 28},
      {"global-shortcut", 5, 5},
      {"http", 5, 9},
      {"image", 5, 11},
      {"log", 1, 2},
      {"menu", 22, 22},
      {"mic-recorder", 2, 2},
      {"notification", 16, 16},
      {"opener", 3, 5},
      {"os", 8, 11},
      {"path", 8, 8},
      {"process", 2, 3},
      {"resources", 1, 2},
      {"shell", 1, 2},
      {"sql", 3, 3},
      {"tray", 12, 25},
      {"updater", 4, 7},
      {"webview", 9, 11},
      {"window", 50, 84},
  };
  // For each module, first accumulates the number of keys and second the total grants of those
  // keys.
  std::map<std::string, std::pair<size_t, size_t>> seen;
  for (const auto& [key, list] : table().allowed) {
    auto& s = seen[std::string(module_of(key))];
    s.first += 1;
    s.second += list.size();
  }
  // The size check catches a module present in the table but missing from rows, which the loop
  // below would never visit.
  ASSERT_EQ(seen.size(), std::size(rows));
  for (const auto& r : rows) {
    EXPECT_EQ(seen[r.module].first, r.keys) << r.module;
    EXPECT_EQ(seen[r.module].second, r.grants) << r.module;
  }
}

TEST(PermissionTable, ScopedGrantsNameTheirScopes) {
  // Scope ids of each key's grants, 0 for a grant without a scope.
  const std::map<std::string, std::vector<std::uint64_t>> expected = {
      {"plugin:fs|copy_file", {2, 6}},
      {"plugin:fs|create", {2}},
      {"plugin:fs|ftruncate", {2}},
      {"plugin:fs|remove", {2}},
      {"plugin:fs|rename", {2}},
      {"plugin:fs|truncate", {2}},
      {"plugin:fs|write", {2}},
      {"plugin:fs|write_file", {2}},
      {"plugin:fs|write_text_file", {2}},
      {"plugin:fs|mkdir", {3}},
      {"plugin:fs|exists", {4, 5}},
      {"plugin:fs|fstat", {4, 5}},
      {"plugin:fs|lstat", {4, 5}},
      {"plugin:fs|stat", {4, 5}},
      {"plugin:fs|read_dir", {4}},
      {"plugin:fs|open", {5}},
      {"plugin:fs|read", {5}},
      {"plugin:fs|read_file", {5}},
      {"plugin:fs|read_text_file_lines", {5}},
      {"plugin:fs|read_text_file_lines_next", {5}},
      {"plugin:fs|seek", {5}},
      {"plugin:fs|read_text_file", {5, 7}},
      {"plugin:http|fetch", {0, 8}},
      {"plugin:http|fetch_cancel", {0, 9}},
      {"plugin:http|fetch_send", {0, 10}},
      {"plugin:http|fetch_read_body", {0, 11}},
      {"plugin:http|fetch_cancel_body", {12}},
      {"plugin:opener|open_url", {0, 1}},
  };
  for (const auto& [key, list] : table().allowed) {
    std::vector<std::uint64_t> ids;
    bool any = false;
    for (const auto& g : list) {
      ids.push_back(g.scope_id.value_or(0));
      // any records whether some grant names a scope. It is used for keys that are absent from
      // expected and must have none.
      any = any || g.scope_id;
    }
    auto it = expected.find(key);
    if (it == expected.end()) {
      EXPECT_FALSE(any) << key << " has a scope it should not have";
    } else {
      EXPECT_EQ(ids, it->second) << key;
    }
  }
  // The reverse pass makes sure every listed key still exists, so removing a command cannot go
  // unnoticed.
  for (const auto& [key, ids] : expected) EXPECT_TRUE(table().allowed.count(key)) << key;
}

TEST(PermissionTable, ScopesHoldTheirEntries) {
  ASSERT_EQ(table().command_scopes.size(), 12u);
  // With ids kept in ascending order, a size of 12 plus first and last ids of 1 and 12 leaves no
  // id skipped between them.
  EXPECT_EQ(table().command_scopes.begin()->first, 1u);
  EXPECT_EQ(table().command_scopes.rbegin()->first, 12u);
  using J = nlohmann::json;
  // Scope 1 holds only the two system-settings URL patterns. It is named by the second grant of
  // plugin:opener|open_url.
  EXPECT_EQ(table().command_scopes.at(1).allow,
            (std::vector<J>{{{"url", "x-apple.systempreferences:*"}}, {{"url", "ms-settings:*"}}}));
  const std::vector<J> paths = {
      {{"path", "$APPCONFIG/**"}}, {{"path", "$APPDATA/**"}},  {{"path", "$APPLOCALDATA/**"}},
      {{"path", "$APPCACHE/**"}},  {{"path", "$APPLOG/**"}},   {{"path", "$RESOURCE/**"}},
      {{"path", "$TEMP/**"}},      {{"path", "$DOWNLOAD/**"}}, {{"path", "$DOCUMENT/**"}},
      {{"path", "$PICTURE/**"}},   {{"path", "$VIDEO/**"}},    {{"path", "$MUSIC/**"}},
      {{"path", "$PUBLIC/**"}},
  };
  const std::vector<J> urls = {{{"url", "http://**"}},
                               {{"url", "https://**"}},
                               {{"url", "http://*:*"}},
                               {{"url", "https://*:*"}}};
  // Scopes 2 through 7 hold the identical thirteen path patterns, and scopes 8 through 12 the
  // identical four http/https patterns.
  for (std::uint64_t id = 2; id <= 7; ++id)
    EXPECT_EQ(table().command_scopes.at(id).allow, paths) << id;
  for (std::uint64_t id = 8; id <= 12; ++id)
    EXPECT_EQ(table().command_scopes.at(id).allow, urls) << id;
  // No command scope has deny entries, so an allow match alone decides these scopes.
  for (const auto& [id, scope] : table().command_scopes) EXPECT_TRUE(scope.deny.empty()) << id;

  // The opener is the only module with a global scope, which is added to each of its commands when
  // scopes are resolved.
  ASSERT_EQ(table().global_scopes.size(), 1u);
  const auto& opener = table().global_scopes.at("opener");
  EXPECT_EQ(opener.allow, (std::vector<J>{{{"url", "mailto:*"}},
                                          {{"url", "tel:*"}},
                                          {{"url", "http://*"}},
                                          {{"url", "https://*"}}}));
  EXPECT_TRUE(opener.deny.empty());
}

TEST(PermissionTable, AppCommandsKeepByteOrder) {
  std::vector<std::string> app;
  for (const auto& [key, list] : table().allowed)
    if (module_of(key) == "app") app.push_back(key.substr(key.find('|') + 1));
  ASSERT_EQ(app.size(), 9u);
  // The framework-version command sits between these two in byte order.
  EXPECT_EQ(app[6], "supports_multiple_windows");
  EXPECT_EQ(app[8], "version");
  // The middle entry is checked only against its neighbours, so the test does not depend on its
  // exact name.
  EXPECT_LT(app[6], app[7]);
  EXPECT_LT(app[7], app[8]);
}

TEST(PermissionDecision, TableOfInvocations) {
  struct Case {
    const char* key;
    const char* window;
    bool local;
    bool allowed;
  };
  // sql grants load, select and close but not execute. upload has no grant at all. Both therefore
  // fall through to refusal from every window.
  const Case cases[] = {
      {"plugin:sql|load", "login", true, true},
      {"plugin:sql|select", "home", true, true},
      {"plugin:sql|close", "tray", true, true},
      {"plugin:sql|execute", "home", true, false},
      {"plugin:upload|upload", "home", true, false},
      {"plugin:upload|download", "login", true, false},
      {"plugin:fs|read_file", "home", true, true},
      {"plugin:fs|Read_file", "home", true, false},  // keys are case-sensitive
      {"plugin:FS|read_file", "home", true, false},
      {"plugin:fs|read_file ", "home", true, false},  // no trimming
      {"plugin:fs|", "home", true, false},
      {"plugin:", "home", true, false},
      // Windows made by the front end at run time get the same grants.
      {"plugin:window|show", "update", true, true},
      {"plugin:window|show", "mobile-home", true, true},
      {"plugin:webview|create_webview_window", "any-label-at-all", true, true},
      {"plugin:updater|check", "checkupdate", true, true},
      {"plugin:app|version", "", true, true},
      // A remote page gets no module command, whatever its window.
      {"plugin:sql|load", "home", false, false},
      {"plugin:event|listen", "login", false, false},
      {"plugin:app|version", "home", false, false},
  };
  for (const auto& c : cases) {
    auto r = check_plugin_invocation(table(), c.key, c.window, c.local);
    EXPECT_EQ(r.ok(), c.allowed) << c.key << " from " << c.window
                                 << (c.local ? " local" : " remote");
    if (!r.ok()) {
      // Every refusal gives the same text, whatever the reason: wrong key, a remote page, or no
      // grant.
      EXPECT_EQ(r.error(), "Command " + std::string(c.key) + " not allowed by ACL");
    }
  }
}

TEST(PermissionDecision, ChannelFetchNeedsNoGrantButALocalPage) {
  // The channel fetch command has no key in the table, yet it is admitted for local pages and
  // refused for remote ones.
  EXPECT_FALSE(table().allowed.count(std::string(kChannelFetchCommand)));
  EXPECT_TRUE(check_plugin_invocation(table(), kChannelFetchCommand, "home", true).ok());
  EXPECT_FALSE(check_plugin_invocation(table(), kChannelFetchCommand, "home", false).ok());
}

TEST(PermissionDecision, AppCommandsAnswerOnlyLocalPages) {
  EXPECT_TRUE(check_invocation(table(), "get_settings", "home", true).ok());
  EXPECT_TRUE(check_invocation(table(), "no_such_command", "home", true)
                  .ok());  // the dispatcher says not found
  auto remote = check_invocation(table(), "get_settings", "home", false);
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.error(), "Command get_settings not allowed by ACL");
  // Plugin keys passed to check_invocation receive the same grant lookup as
  // check_plugin_invocation, so sql execute is still refused.
  EXPECT_FALSE(check_invocation(table(), "plugin:sql|execute", "home", true).ok());
  EXPECT_TRUE(check_invocation(table(), "plugin:sql|select", "home", true).ok());
}

TEST(Glob, StarAndQuestionMarkAcrossBacktracking) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // '?' consumes exactly one character, while '*' may consume none, as 'pop-*' against 'pop-'
  // shows. For '*ab' on 'aab': if the star takes nothing, pattern 'a' meets text 'a' and then 'b'
  // meets the second 'a'. Only when the star takes one character does 'ab' line up with the rest.
  const Case cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "any-label", true},
      {"**", "x", true},
      {"?", "", false},
      {"?", "a", true},
      {"?", "ab", false},
      {"home", "home", true},
      {"home", "Home", false},  // case-sensitive
      {"home", "home2", false},
      {"pop-*", "pop-", true},
      {"pop-*", "popup", false},
      {"*-home", "mobile-home", true},
      {"*-home", "mobile-home-2", false},
      // The first place a star could end is not the right one: the matcher has to back up.
      {"*ab", "aab", true},
      {"*ab*ab", "abxabab", true},
      {"a*b?d", "abbbcd", true},
      {"a*b?d", "abbbd", true},
      {"a*b?d", "abd", false},
      {"*.tmp", "x.tmp.tmp", true},
      {"*.tmp", "x.tmp.txt", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
    // glob_matches and label_matches must agree on every case.
    EXPECT_EQ(label_matches(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

TEST(PermissionDecision, GrantsMatchByWindowOrWebviewPattern) {
  // A private table built here, so each matching rule is tested apart from the application's
  // grants.
  PermissionTable t;
  CommandGrant by_window;
  by_window.windows = {"pop-*"};
  CommandGrant by_webview;
  by_webview.webviews = {"inner?"};
  CommandGrant remote;
  // An origin whose first field is false marks a grant for remote pages that match the given URL
  // pattern.
  remote.origin = {false, "https://example.com/*"};
  remote.windows = {"*"};
  t.allowed["plugin:x|a"] = {by_window};
  t.allowed["plugin:x|b"] = {by_webview};
  t.allowed["plugin:x|c"] = {remote};
  t.allowed["plugin:x|d"] = {by_window};
  t.denied["plugin:x|d"] = {by_window};

  // The five-argument form passes the window label and then the webview label. A grant matches
  // when either its window pattern or its webview pattern matches the corresponding label.
  EXPECT_TRUE(check_plugin_invocation(t, "plugin:x|a", "pop-up", "other", true).ok());
  EXPECT_FALSE(check_plugin_invocation(t, "plugin:x|a", "popup", "other", true).ok());
  EXPECT_TRUE(check_plugin_invocation(t, "plugin:x|b", "main", "inner1", true).ok());
  // 'inner?' takes exactly one character after "inner", so "inner12" has one character too many.
  EXPECT_FALSE(check_plugin_invocation(t, "plugin:x|b", "main", "inner12", true).ok());
  // A local page does not match a remote grant (and remote pages are refused altogether).
  EXPECT_FALSE(check_plugin_invocation(t, "plugin:x|c", "main", true).ok());
  // A denied key is refused even though a grant matches.
  EXPECT_FALSE(check_plugin_invocation(t, "plugin:x|d", "pop-up", true).ok());
}

TEST(PermissionScopes, ResolvedPerCommand) {
  // Counts the entries that carry the given key, such as "path" or "url".
  auto count = [](const std::vector<nlohmann::json>& v, const char* kind) {
    return std::count_if(v.begin(), v.end(),
                         [&](const nlohmann::json& e) { return e.contains(kind); });
  };
  auto read = resolve_scope(table(), "plugin:fs|read_file", "home", true);
  // The only grant of read_file names scope 5, which holds the thirteen path patterns.
  EXPECT_EQ(count(read.allow, "path"), 13);
  // Two grants naming scopes with the same patterns: both are collected.
  auto copy = resolve_scope(table(), "plugin:fs|copy_file", "home", true);
  // 26 is 13 from scope 2 plus 13 from scope 6. Identical entries are not merged.
  EXPECT_EQ(count(copy.allow, "path"), 26);
  auto fetch = resolve_scope(table(), "plugin:http|fetch", "home", true);
  // The unscoped grant of fetch contributes nothing. The grant naming scope 8 contributes its four
  // URL patterns.
  EXPECT_EQ(count(fetch.allow, "url"), 4);
  auto open_url = resolve_scope(table(), "plugin:opener|open_url", "home", true);
  EXPECT_EQ(count(open_url.allow, "url"), 6);  // scope 1 and the opener's global scope
  auto open_path = resolve_scope(table(), "plugin:opener|open_path", "home", true);
  // open_path names no command scope, so only the four URL entries of the opener's global scope
  // are collected.
  EXPECT_EQ(count(open_path.allow, "path"), 0);
  EXPECT_EQ(count(open_path.allow, "url"), 4);
  // A refused call reaches no scope.
  EXPECT_TRUE(resolve_scope(table(), "plugin:fs|read_file", "home", false).allow.empty());
  EXPECT_TRUE(resolve_scope(table(), "plugin:sql|execute", "home", true).allow.empty());
}

}  // namespace
}  // namespace zephyn::manifest
