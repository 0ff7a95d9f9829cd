// Every command the permission table grants is either answered on this platform or listed in
// docs/platform-modules.md as left out, with the reason; and that list claims nothing the
// program does provide. So "not available on this platform" never comes back unannounced.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "manifest/permissions.h"
#include "media_ipc/media_helper_client.h"
#include "plugins/platform_modules.h"
#include "shell/core_modules.h"

namespace zephyn {
namespace {

using Commands = std::map<std::string, std::set<std::string>>;  // by module

// EXPECT_TRUE records a failure but lets the function go on, so a missing file yields an empty
// string and the later checks report that.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The granted commands of permissions.txt: "grants <module> <command>[*N|@ids]...".
Commands granted_commands(const std::string& text) {
  Commands out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word, module;
    // Lines not starting with grants, or with no module name, are skipped. Every later word is a
    // command cut at its first * or @, so show*3 and show@a both count as show.
    if (!(words >> word) || word != "grants" || !(words >> module)) continue;
    while (words >> word) out[module].insert(word.substr(0, word.find_first_of("*@")));
  }
  return out;
}

// unreasoned keeps whole bullet lines whose text after "left out:" is empty or only spaces and
// dots; their names still go into left_out.
struct Doc {
  std::set<std::string> sections;  // "## <module>"
  Commands left_out;               // "- `a`, `b` ... left out: <reason>"
  std::vector<std::string> unreasoned;
};

Doc read_doc(const std::string& text) {
  Doc doc;
  static const std::regex section(R"(^## ([a-z-]+)\s*$)");
  // One or more backticked lower-case names separated by commas, spaces or "and", then any text up
  // to "left out:"; group 1 holds the names and group 2 the reason.
  static const std::regex bullet(R"(^- ((?:`[a-z_]+`(?:,? (?:and )?)?)+).*?left out:(.*)$)");
  static const std::regex name("`([a-z_]+)`");
  std::istringstream lines(text);
  std::string line, module;
  while (std::getline(lines, line)) {
    std::smatch m;
    // A heading switches the current module. Bullets before the first heading are ignored because
    // module is still empty.
    if (std::regex_match(line, m, section)) {
      module = m[1];
      doc.sections.insert(module);
    } else if (!module.empty() && std::regex_match(line, m, bullet)) {
      const std::string names = m[1];
      // A reason made only of spaces and dots, such as "." or nothing, counts as missing.
      if (m[2].str().find_first_not_of(" .") == std::string::npos)
        doc.unreasoned.push_back(module + ": " + line);
      for (std::sregex_iterator it(names.begin(), names.end(), name), end; it != end; ++it)
        doc.left_out[module].insert((*it)[1]);
    }
  }
  return doc;
}

TEST(PlatformModulesDoc, EveryGrantedCommandIsProvidedOrListedAsLeftOutWithItsReason) {
  const Commands granted =
      granted_commands(read_file(ZEPHYN_SOURCE_DIR "/src/manifest/permissions.txt"));
  const Doc doc = read_doc(read_file(ZEPHYN_SOURCE_DIR "/docs/platform-modules.md"));
  // The floor of more than 20 modules keeps a wrong path or an empty file from passing with
  // nothing checked.
  ASSERT_GT(granted.size(), 20u) << "permissions.txt was not read";

  media_ipc::MediaHelper helper;
  std::map<std::string, std::unique_ptr<shell::Module>> modules;
  // Modules are keyed by name over three passes, so an override or platform module with the same
  // name replaces the one registered before it.
  for (auto& m : shell::make_core_modules()) modules[std::string(m->name())] = std::move(m);
  for (auto& m : make_core_module_overrides(helper)) modules[std::string(m->name())] = std::move(m);
  for (auto& m : make_platform_modules(manifest::permission_table(), {}, {}, helper))
    modules[std::string(m->name())] = std::move(m);

  for (const auto& [module, commands] : granted) {
    EXPECT_TRUE(doc.sections.contains(module)) << "no section `## " << module << "`";
    auto found = modules.find(module);
    EXPECT_NE(found, modules.end()) << "no module " << module << " is registered";
    const auto listed = doc.left_out.find(module);
    for (const auto& command : commands) {
      // A module that is not registered counts as providing nothing, so its commands must all be
      // listed as left out.
      const bool provided = found != modules.end() && found->second->provides(command);
      const bool left_out = listed != doc.left_out.end() && listed->second.contains(command);
      EXPECT_TRUE(provided || left_out)
          << module << "|" << command << " is neither provided nor listed as left out";
      // Listing a command that is provided also fails, which keeps the document from going stale
      // once a command gets implemented.
      EXPECT_FALSE(provided && left_out)
          << module << "|" << command << " is listed as left out but is provided";
    }
  }
  // The reverse direction: each left-out entry must name a command that permissions.txt grants.
  for (const auto& [module, commands] : doc.left_out) {
    for (const auto& command : commands) {
      EXPECT_TRUE(granted.contains(module) && granted.at(module).contains(command))
          << module << "|" << command << " is listed as left out but is not granted";
    }
  }
  EXPECT_EQ(doc.unreasoned, std::vector<std::string>{}) << "left out without a reason";
}

// The reader itself, on a small document: what counts as a listing and what does not.
TEST(PlatformModulesDoc, LeftOutListingsAreReadPerSectionWithTheirReasons) {
  const Doc doc = read_doc(R"(# Title
- `stray` left out: before any section
## window
- `activity_name`, `scene_identifier` left out: mobile only.
- `show` → `null`: shows the window.
- `title` left out:
## webview
- `a` and `b` left out: not here.
)");
  // stray is dropped because it comes before any heading. The show line has no "left out:" so it
  // is not listed. title is listed even though it has no reason.
  EXPECT_EQ(doc.sections, (std::set<std::string>{"window", "webview"}));
  EXPECT_EQ(doc.left_out, (Commands{{"window", {"activity_name", "scene_identifier", "title"}},
                                    {"webview", {"a", "b"}}}));
  EXPECT_EQ(doc.unreasoned, std::vector<std::string>{"window: - `title` left out:"});
}

}  // namespace
}  // namespace zephyn
