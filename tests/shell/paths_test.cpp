// Folder lookups by Linux conventions, and the preferred UI languages.
#include "shell/paths.h"

#include <gtest/gtest.h>

#include <map>

#include "shell/languages.h"

namespace zephyn::shell {
namespace {

// Copies the map into the returned reader so it outlives the argument; a name absent from the map
// reads as unset (nullopt), which differs from a name set to the empty string, as LANGUAGE is in
// one case below.
Paths::EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Paths, ResolvesByXdgRulesWithHomeFallbacks) {
  // XDG_DATA_HOME is absolute and used as is, XDG_CACHE_HOME is relative and so ignored in favour
  // of HOME/.cache, and $HOME inside XDG_DOWNLOAD_DIR is expanded to give /h/Dl; config and
  // documents have no variable here and fall back under HOME.
  Paths with_xdg("com.zephyn.pc", env_of({{"HOME", "/h"},
                                          {"XDG_DATA_HOME", "/d"},
                                          {"XDG_CACHE_HOME", "relative/cache"},
                                          {"XDG_DOWNLOAD_DIR", "$HOME/Dl"},
                                          {"ZEPHYN_RESOURCE_DIR", "/res"},
                                          {"TMPDIR", "/t"}}));
  struct Case {
    BaseDirectory dir;
    std::string path;
  };
  const std::vector<Case> cases{
      {BaseDirectory::AppData, "/d/com.zephyn.pc"},
      {BaseDirectory::AppLocalData, "/d/com.zephyn.pc"},
      {BaseDirectory::AppLog, "/d/com.zephyn.pc/logs"},
      {BaseDirectory::AppCache, "/h/.cache/com.zephyn.pc"},  // a relative XDG value is ignored
      {BaseDirectory::AppConfig, "/h/.config/com.zephyn.pc"},
      {BaseDirectory::Download, "/h/Dl"},
      {BaseDirectory::Document, "/h/Documents"},
      {BaseDirectory::Resource, "/res"},
      {BaseDirectory::Temp, "/t"},
      {BaseDirectory::Home, "/h"},
  };
  for (const auto& c : cases) {
    auto p = with_xdg.resolve(c.dir);
    ASSERT_TRUE(p.ok()) << variable_name(c.dir);
    EXPECT_EQ(p->string(), c.path) << variable_name(c.dir);
  }
  // The scope variable for a directory maps to the same path resolve gives for it.
  EXPECT_EQ(with_xdg.variables().at("$APPDATA"), "/d/com.zephyn.pc");

  // With neither HOME nor any XDG value set, the home-based directories and the runtime directory
  // cannot be resolved and fail rather than yield a guess.
  Paths no_home("com.zephyn.pc", env_of({}));
  EXPECT_FALSE(no_home.app_data_dir().ok());
  EXPECT_FALSE(no_home.resolve(BaseDirectory::Runtime).ok());
}

TEST(Paths, RelativePathsStayInsideTheirBaseDirectory) {
  // Only HOME is set, so AppData falls back to /h/.local/share/id; "." and ".." are folded, and a
  // result that climbs above that base, or an absolute path, is refused.
  Paths p("id", env_of({{"HOME", "/h"}}));
  EXPECT_EQ(p.resolve(BaseDirectory::AppData, "a/./b")->string(), "/h/.local/share/id/a/b");
  EXPECT_EQ(p.resolve(BaseDirectory::AppData, "a/../b")->string(), "/h/.local/share/id/b");
  EXPECT_FALSE(p.resolve(BaseDirectory::AppData, "../other").ok());
  EXPECT_FALSE(p.resolve(BaseDirectory::AppData, "a/../../other").ok());
  EXPECT_FALSE(p.resolve(BaseDirectory::AppData, "/etc/passwd").ok());
}

TEST(Paths, DirectoriesAreNamedLikeTheirScopeVariables) {
  // Both the enum spelling and the $ variable spelling are accepted; the match is case-sensitive,
  // so "appdata" is refused, and $MUSIC is not a known name.
  EXPECT_EQ(base_directory_from_name("AppData"), BaseDirectory::AppData);
  EXPECT_EQ(base_directory_from_name("$APPDATA"), BaseDirectory::AppData);
  EXPECT_EQ(base_directory_from_name("$EXE"), BaseDirectory::Executable);
  EXPECT_FALSE(base_directory_from_name("$MUSIC"));
  EXPECT_FALSE(base_directory_from_name("appdata"));
}

TEST(Languages, ComeFromLanguageThenTheLocaleVariables) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> languages;
  };
  const std::vector<Case> cases{
      {{{"LANGUAGE", "zh_TW:en_US"}, {"LANG", "de_DE.UTF-8"}}, {"zh-TW", "en-US"}},
      {{{"LANGUAGE", ""}, {"LC_ALL", "fr_FR.UTF-8@euro"}, {"LANG", "de_DE"}}, {"fr-FR"}},
      {{{"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "de_DE"}}, {"ja-JP"}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{{"LANGUAGE", "C:POSIX"}, {"LANG", "en_GB"}}, {"en-GB"}},
      {{}, {}},
  };
  // LANGUAGE's colon list wins over LC_ALL, LC_MESSAGES and LANG in that order, an empty LANGUAGE
  // falls through, the encoding and @ modifier are dropped and _ becomes -; C and POSIX are
  // skipped, so "C:POSIX" leaves LANGUAGE empty and LANG's en_GB gives en-GB.
  for (const auto& c : cases) EXPECT_EQ(preferred_languages(env_of(c.env)), c.languages);
}

}  // namespace
}  // namespace zephyn::shell
