/*
 * Tests load_configuration and its helpers against a temporary resource directory, where base.yaml
 * names the active environment file, that file is merged over base.yaml, APP_ variables override
 * both, and the result is validated. The fixture clears APP_ variables from the outer environment,
 * restores every variable it touched, and captures the configuration target's log lines through
 * the webview sink, so each test can compare warnings and info lines exactly. The case tables
 * rewrite the files before each load. Later tests read the credential and the HTTP client limits
 * from base.yaml, both from disk and from the single parsed tree that load_settings_files returns.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/dotenv.h"
#include "base/log.h"
#include "configuration/settings.h"
#include "configuration/settings_tree.h"
#include "support/temp_dir.h"

// The POSIX environment block, walked in SetUp to find every APP_ variable.
extern char** environ;

namespace zephyn::configuration {
namespace {

namespace fs = std::filesystem;
using logging::Level;

// The prefix that marks log lines from the configuration module; the sink keeps only the text
// after it.
constexpr std::string_view kTarget = "[zephyn_app_lib::configuration] ";

// Quotes a path with debug_quote in the same form the loader uses in its messages, so expected
// texts can be built from real paths.
std::string q(const fs::path& p) { return debug_quote(p.string()); }

// A resource directory of its own per test, no APP_ variables from the outer
// environment, and every record of the configuration target captured.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(res_ / "configuration");
    // Names are collected first and unset afterwards, because unsetenv changes environ while the
    // loop would still be walking it.
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      std::string lower = name;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The prefix is compared in lower case so app_ and App_ variables are cleared too, since the
      // loader matches them in any case.
      if (lower.starts_with("app_")) names.push_back(name);
    }
    for (const auto& n : names) set_env(n, std::nullopt);
    logging::set_console_enabled(false);
    // Each captured record keeps its level, so logged() can filter by level; lines from other
    // targets are dropped.
    logging::set_webview_sink([this](std::string_view line, Level level) {
      const auto at = line.find(kTarget);
      if (at != std::string_view::npos)
        records_.emplace_back(level, std::string(line.substr(at + kTarget.size())));
    });
  }
  void TearDown() override {
    logging::set_webview_sink(nullptr);
    logging::set_console_enabled(true);
    // Puts back every variable that set_env changed, either to its old value or to unset.
    for (const auto& [k, v] : saved_env_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }

  void set_env(const std::string& name, std::optional<std::string> value) {
    // Only the first change to a name records the original value, so later calls cannot overwrite
    // what TearDown must restore.
    if (!saved_env_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }

  void write(const std::string& name, const std::string& text) {
    // Binary mode writes the text byte for byte, with no newline translation.
    std::ofstream(cfg() / name, std::ios::binary) << text;
  }
  fs::path cfg() const { return res_ / "configuration"; }

  // The default URLs pass validation, so sqlite_file alone can show which file the loader picked.
  static std::string env_yaml(const std::string& sqlite_file,
                              const std::string& base_url = "http://env",
                              const std::string& ws_url = "ws://env") {
    return "database:\n  sqlite_file: \"" + sqlite_file + "\"\nbackend:\n  base_url: \"" +
           base_url + "\"\n  ws_url: \"" + ws_url + "\"\n";
  }

  std::vector<std::string> logged(Level level) const {
    std::vector<std::string> out;
    for (const auto& [l, m] : records_) {
      if (l == level) out.push_back(m);
    }
    return out;
  }

  zephyn::testing::TempDir dir_{"zephyn-settings"};
  // A reference into dir_, which is declared first and so is already constructed.
  const fs::path& res_ = dir_.path();
  std::vector<std::pair<Level, std::string>> records_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

// The search order is the named file, then its .example copy, then production.yaml, and the last
// step is taken only when the name is exactly "local". Any other name, including "Local", fails
// after one warning.
TEST_F(LoaderTest, EnvironmentFileChoiceAndFallbacks) {
  struct Case {
    const char* name;
    std::string active;
    std::vector<std::string> files;  // which of the candidate files exist
    std::string chosen;              // sqlite_file of the chosen file, or the error text
    bool fails;
    std::vector<std::string> warns;  // with {dir} for the configuration folder
    std::vector<std::string> infos;
  };
  const auto dir = cfg();
  const std::string local = q(dir / "local.yaml"), staging = q(dir / "staging.yaml");
  // The info line written once validation passes with the URLs from env_yaml.
  const std::string ok = "配置验证通过 - base_url: http://env, ws_url: ws://env";
  const std::vector<Case> cases = {
      {"own file",
       "local",
       {"local.yaml", "local.yaml.example", "production.yaml"},
       "local.yaml",
       false,
       {},
       {ok}},
      {"example copy",
       "local",
       {"local.yaml.example", "production.yaml"},
       "local.yaml.example",
       false,
       {"配置文件 " + local + " 不存在，尝试查找替代方案..."},
       {"使用示例配置文件: " + q(dir / "local.yaml.example"), ok}},
      {"local falls back to production",
       "local",
       {"production.yaml"},
       "production.yaml",
       false,
       {"配置文件 " + local + " 不存在，尝试查找替代方案...",
        "local.yaml 不存在，回退到 production.yaml。建议从 local.yaml.example 复制创建 local.yaml"},
       {ok}},
      {"other names never use production",
       "staging",
       {"production.yaml"},
       "配置文件不存在: " + staging,
       true,
       {"配置文件 " + staging + " 不存在，尝试查找替代方案..."},
       {}},
      {"local with nothing",
       "local",
       {},
       "配置文件不存在: " + local +
           "。请从 local.yaml.example 复制创建 local.yaml 或确保 production.yaml 存在",
       true,
       {"配置文件 " + local + " 不存在，尝试查找替代方案..."},
       {}},
      {"number names a file", "1", {"1.yaml"}, "1.yaml", false, {}, {ok}},
      {"case matters for local",
       "Local",
       {"production.yaml"},
       "配置文件不存在: " + q(dir / "Local.yaml"),
       true,
       {"配置文件 " + q(dir / "Local.yaml") + " 不存在，尝试查找替代方案..."},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is wiped for each case, so files left by an earlier case cannot be chosen.
    fs::remove_all(dir);
    fs::create_directories(dir);
    records_.clear();
    write("base.yaml", "active_config: " + c.active + "\n");
    // Each file stores its own name as sqlite_file, so the loaded value names the chosen file.
    for (const auto& f : c.files) write(f, env_yaml(f));
    auto s = load_configuration(res_);
    if (c.fails) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text, c.chosen);
    } else {
      ASSERT_TRUE(s.ok()) << s.error().text;
      EXPECT_EQ(s->database.sqlite_file, c.chosen);
    }
    EXPECT_EQ(logged(Level::Warn), c.warns);
    EXPECT_EQ(logged(Level::Info), c.infos);
    // No case logs at error level, failures included; failures are returned, not logged.
    EXPECT_TRUE(logged(Level::Error).empty());
  }
}

TEST_F(LoaderTest, DirectoryNamedLikeTheEnvironmentFileDoesNotBlockTheFallback) {
  write("base.yaml", "active_config: local\n");
  // A directory at local.yaml counts as a missing file, so the fallback to production.yaml still
  // happens.
  fs::create_directories(cfg() / "local.yaml");
  write("production.yaml", env_yaml("prod"));
  auto s = load_configuration(res_);
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(s->database.sqlite_file, "prod");
}

// When base.yaml is not a file, the reader tries base.yaml.yaml, then base.yaml.yml.
TEST_F(LoaderTest, BaseFileNameWithAnExtensionAdded) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // beside a directory named base.yaml
    std::string result;              // sqlite_file read, or the error text
    bool fails;
  };
  const std::string base_path = (cfg() / "base.yaml").string();
  const std::vector<Case> cases = {
      {"yml copy", {"base.yaml.yml"}, "base.yaml.yml", false},
      {"yaml before yml", {"base.yaml.yml", "base.yaml.yaml"}, "base.yaml.yaml", false},
      {"none of them", {}, "configuration file \"" + base_path + "\" not found", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"base.yaml", "base.yaml.yml", "base.yaml.yaml"})
      fs::remove_all(cfg() / f);
    // Making base.yaml a directory forces the reader to try the names with an extension added.
    fs::create_directories(cfg() / "base.yaml");
    for (const auto& f : c.files) write(f, "active_config: local\n" + env_yaml(f));
    // This local.yaml has no database section, so sqlite_file can only come from whichever base
    // variant was read.
    write("local.yaml", "backend:\n  base_url: \"http://env\"\n  ws_url: \"ws://env\"\n");
    auto s = load_configuration(res_);
    if (c.fails) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text, c.result);
    } else {
      ASSERT_TRUE(s.ok()) << s.error().text;
      EXPECT_EQ(s->database.sqlite_file, c.result);
    }
  }
}

TEST_F(LoaderTest, BaseFileProblems) {
  struct Case {
    const char* name;
    std::optional<std::string> base;  // none: no base.yaml
    std::string error;
  };
  const std::string base_path = (cfg() / "base.yaml").string();
  // A null value is reported as "unit value", and each type or document-count error ends with the
  // base file's path.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "configuration file \"" + base_path + "\" not found"},
      {"no active_config", "other: 1\n", "missing configuration field \"active_config\""},
      {"null active_config", "active_config:\n",
       "invalid type: unit value, expected a string for key `active_config` in " + base_path},
      {"list active_config", "active_config: [a]\n",
       "invalid type: sequence, expected a string for key `active_config` in " + base_path},
      {"two documents", "active_config: local\n---\na: 1\n",
       "Got 2 YAML documents, expected 1 in " + base_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's base.yaml is removed so the "missing" case really has none.
    fs::remove(cfg() / "base.yaml");
    if (c.base) write("base.yaml", *c.base);
    write("local.yaml", env_yaml("x"));
    auto s = load_configuration(res_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, c.error);
  }
}

TEST_F(LoaderTest, BrokenEnvironmentFileNamesItself) {
  write("base.yaml", "active_config: local\n");
  // The unclosed flow sequence is a parse error, and its message ends with the environment file's
  // path.
  write("local.yaml", "database: [1, 2\n");
  auto s = load_configuration(res_);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().text.ends_with(" in " + (cfg() / "local.yaml").string())) << s.error().text;
}

TEST_F(LoaderTest, PrintsTheChosenNameQuoted) {
  write("base.yaml", "active_config: local\n");
  write("local.yaml", env_yaml("x"));
  ::testing::internal::CaptureStdout();
  auto s = load_configuration(res_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "active_config: \"local\"\n");
  EXPECT_TRUE(s.ok());
}

// Merging is key by key: local.yaml replaces only backend.base_url, so ws_url and the sections
// local.yaml omits keep their base.yaml values.
TEST_F(LoaderTest, LaterSourcesWinKeyByKey) {
  write("base.yaml",
        "active_config: local\n"
        "database: {sqlite_file: from_base}\n"
        "backend: {base_url: \"http://base\", ws_url: \"ws://base\"}\n"
        "youdao: {app_key: k, app_secret: s}\n");
  write("local.yaml", "backend: {base_url: \"https://local\"}\n");
  auto s = load_configuration(res_);
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(s->database.sqlite_file, "from_base");
  EXPECT_EQ(s->backend.base_url, "https://local");
  EXPECT_EQ(s->backend.ws_url, "ws://base");
  EXPECT_EQ(s->youdao, (Youdao{"k", "s"}));
}

// The APP_ prefix matches in any case, "__" separates nesting levels, and a single "_" stays
// inside the key. So APP_BACKEND_BASE_URL names a key that does not exist and changes nothing.
// Values stay text ("0012" is not read as a number), and APP_ACTIVE_CONFIG does not change which
// file is chosen. Bad values fail at validation, at type checking, or at the non-Unicode check.
TEST_F(LoaderTest, AppVariablesOverrideTheFiles) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string base_url, ws_url, sqlite_file;  // expected; error text in base_url when failing
    bool fails;
  };
  const std::vector<Case> cases = {
      {"upper case",
       {{"APP_BACKEND__BASE_URL", "https://other.example"}},
       "https://other.example",
       "ws://env",
       "db",
       false},
      {"lower case",
       {{"app_backend__base_url", "https://lower.example"}},
       "https://lower.example",
       "ws://env",
       "db",
       false},
      {"mixed case",
       {{"App_Backend__Ws_Url", "wss://mixed"}},
       "http://env",
       "wss://mixed",
       "db",
       false},
      {"numbers stay text",
       {{"APP_DATABASE__SQLITE_FILE", "0012"}},
       "http://env",
       "ws://env",
       "0012",
       false},
      {"active_config is not a setting",
       {{"APP_ACTIVE_CONFIG", "staging"}},
       "http://env",
       "ws://env",
       "db",
       false},
      {"single underscore stays in the key",
       {{"APP_BACKEND_BASE_URL", "x"}},
       "http://env",
       "ws://env",
       "db",
       false},
      {"empty value fails validation",
       {{"APP_BACKEND__WS_URL", ""}},
       "backend.ws_url 配置不能为空",
       "",
       "",
       true},
      {"a section replaced by text",
       {{"APP_BACKEND", "x"}},
       "invalid type: string \"x\", expected struct BackendSettings for key `backend`",
       "",
       "",
       true},
      {"not unicode",
       {{"APP_YOUDAO__APP_KEY", "a\xff"}},
       "env variable APP_YOUDAO__APP_KEY contains non-Unicode data: a\xEF\xBF\xBD",
       "",
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("base.yaml", "active_config: local\n");
    write("local.yaml", env_yaml("db"));
    records_.clear();
    for (const auto& [k, v] : c.vars) set_env(k, v);
    auto s = load_configuration(res_);
    // The variables are removed right after loading so the next case starts without them.
    for (const auto& [k, v] : c.vars) set_env(k, std::nullopt);
    if (c.fails) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text, c.base_url);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().text;
    EXPECT_EQ(s->backend.base_url, c.base_url);
    EXPECT_EQ(s->backend.ws_url, c.ws_url);
    EXPECT_EQ(s->database.sqlite_file, c.sqlite_file);
    // The info line echoes the final URLs, so it shows the overridden values.
    EXPECT_EQ(logged(Level::Info), std::vector<std::string>{"配置验证通过 - base_url: " +
                                                            c.base_url + ", ws_url: " + c.ws_url});
  }
}

TEST_F(LoaderTest, DotenvVariablesCountAsEnvironmentButDoNotOverrideIt) {
  write("base.yaml", "active_config: local\n");
  write("local.yaml", env_yaml("db"));
  std::ofstream(res_ / ".env")
      << "APP_BACKEND__BASE_URL=https://dotenv\nAPP_BACKEND__WS_URL=wss://dotenv\n";
  set_env("APP_BACKEND__WS_URL", "wss://shell");
  // Recording BASE_URL here means TearDown unsets it again after load_dotenv has set it from .env.
  set_env("APP_BACKEND__BASE_URL", std::nullopt);  // restored (unset) after the test
  // Given the configuration folder, load_dotenv returns the .env file it loaded from res_.
  ASSERT_EQ(load_dotenv(res_ / "configuration"), res_ / ".env");
  auto s = load_configuration(res_);
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(s->backend.base_url, "https://dotenv");
  EXPECT_EQ(s->backend.ws_url, "wss://shell");
}

TEST_F(LoaderTest, ValidationOrderAndTexts) {
  struct Case {
    std::string base_url, ws_url, sqlite_file;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"", "bad", "db", "backend.base_url 配置不能为空"},
      {"", "", "", "backend.base_url 配置不能为空"},
      {"http://h", "", "", "backend.ws_url 配置不能为空"},
      {"HTTP://h", "bad", "", "backend.base_url 必须以 http:// 或 https:// 开头，当前值: HTTP://h"},
      {"ftp://h", "ws://h", "db",
       "backend.base_url 必须以 http:// 或 https:// 开头，当前值: ftp://h"},
      {"http://h", "http://h", "", "backend.ws_url 必须以 ws:// 或 wss:// 开头，当前值: http://h"},
      {"https://", "wss://", "", "database.sqlite_file 配置不能为空"},
      {"https://", "wss://", "db", ""},
      {"http://", "ws://", "db", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url + " | " + c.ws_url + " | " + c.sqlite_file);
    write("base.yaml", "active_config: local\n");
    write("local.yaml", env_yaml(c.sqlite_file, c.base_url, c.ws_url));
    auto s = load_configuration(res_);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().text;
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text, c.error);
    }
  }
}

TEST_F(LoaderTest, PathsInMessagesAreQuotedWithBackslashesDoubled) {
  // A backslash in a folder name must appear doubled in the quoted path; "staging" has no
  // fallback, so both the warning and the error show it.
  const fs::path odd = res_ / "a\\b";
  fs::create_directories(odd / "configuration");
  std::ofstream(odd / "configuration" / "base.yaml") << "active_config: staging\n";
  auto s = load_configuration(odd);
  ASSERT_FALSE(s.ok());
  const std::string shown = "\"" + res_.string() + "/a\\\\b/configuration/staging.yaml\"";
  EXPECT_EQ(s.error().text, "配置文件不存在: " + shown);
  EXPECT_EQ(logged(Level::Warn),
            std::vector<std::string>{"配置文件 " + shown + " 不存在，尝试查找替代方案..."});
}

TEST_F(LoaderTest, ResourceDirectoryComesFromTheEnvironmentOrFails) {
  // load_configuration_error builds the loader's error for a missing resource directory; with no
  // argument, load_configuration takes the folder from ZEPHYN_RESOURCE_DIR.
  EXPECT_EQ(load_configuration_error("no executable").text,
            "missing configuration field \"resource not find: no executable\"");
  write("base.yaml", "active_config: local\n");
  write("local.yaml", env_yaml("via_env"));
  set_env("ZEPHYN_RESOURCE_DIR", res_.string());
  auto s = load_configuration();
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(s->database.sqlite_file, "via_env");
}

TEST_F(LoaderTest, ShippedFilesLoadAndCarryTheBuiltInCredential) {
  const fs::path shipped = fs::path(ZEPHYN_SOURCE_DIR) / "configuration";
  // Only the shipped base.yaml, local.yaml.example and production.yaml are copied, so loading also
  // exercises a fallback from the missing local.yaml.
  for (const char* f : {"base.yaml", "local.yaml.example", "production.yaml"}) {
    fs::copy_file(shipped / f, cfg() / f, fs::copy_options::overwrite_existing);
  }
  auto s = load_configuration(res_);
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_TRUE(s->backend.base_url.starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(s->backend.ws_url.starts_with("ws://127.0.0.1:"));

  // The credential comes from base.yaml's im_basic_auth key; only its length and fixed start are
  // checked.
  const auto credential = load_basic_auth_setting(res_);
  ASSERT_TRUE(credential.has_value());
  EXPECT_EQ(credential->size(), 36u);
  EXPECT_EQ(credential->substr(0, 15), "wiwjwv_qzs_flb:");

  // Without the key (or the file) there is no built-in credential.
  write("base.yaml", "active_config: local\n");
  EXPECT_EQ(load_basic_auth_setting(res_), std::nullopt);
  EXPECT_EQ(load_basic_auth_setting(res_ / "nowhere"), std::nullopt);
}

TEST_F(LoaderTest, HttpClientLimitsFromTheBaseFileAndVariables) {
  const HttpClientSettings defaults;
  EXPECT_EQ(defaults.request_timeout_secs, 120u);
  // 64u << 20 is 67,108,864 bytes, and 1u << 20 is 1,048,576.
  EXPECT_EQ(defaults.max_reply_bytes, 64u << 20);
  EXPECT_EQ(defaults.max_event_bytes, 1u << 20);
  using Vars = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string base;
    Vars vars;
    HttpClientSettings want;
    std::size_t warnings = 0;
  };
  // Arguments go in field order: timeout, min_average_rate, max_reply_bytes, max_event_bytes.
  auto with = [](std::uint64_t timeout, std::uint64_t rate, std::uint64_t reply,
                 std::uint64_t event) {
    return HttpClientSettings{timeout, rate, reply, event};
  };
  // Zero is accepted for the timeout and the rate but refused for max_reply_bytes. A negative
  // value, text, zero reply bytes, and a 20-digit number beyond the unsigned 64-bit range each log
  // one warning and keep the default. A section that is not a map gives the defaults without a
  // warning.
  const std::vector<Case> cases = {
      {"no section", "active_config: local\n", {}, defaults},
      {"every key",
       "http_client:\n  request_timeout_secs: 5\n  min_average_rate: 0\n"
       "  max_reply_bytes: 1000\n  max_event_bytes: 10\n",
       {},
       with(5, 0, 1000, 10)},
      {"variables win, any case",
       "http_client:\n  request_timeout_secs: 5\n",
       {{"APP_HTTP_CLIENT__REQUEST_TIMEOUT_SECS", "0"}, {"app_http_client__max_event_bytes", "7"}},
       with(0, 64, 64u << 20, 7)},
      {"refused values keep the defaults",
       "http_client:\n  request_timeout_secs: -1\n  min_average_rate: fast\n"
       "  max_reply_bytes: 0\n  max_event_bytes: 99999999999999999999\n",
       {},
       defaults,
       4},
      {"section that is not a map", "http_client: 5\n", {}, defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records_.clear();
    write("base.yaml", c.base);
    // The variables are passed in as a list, not read from the process environment.
    EXPECT_EQ(load_http_client_settings(res_, c.vars), c.want);
    EXPECT_EQ(logged(Level::Warn).size(), c.warnings);
  }
  // A resource folder with no base.yaml gives the defaults.
  EXPECT_EQ(load_http_client_settings(res_ / "nowhere", {}), defaults);

  // The shipped file states the defaults.
  fs::copy_file(fs::path(ZEPHYN_SOURCE_DIR) / "configuration" / "base.yaml", cfg() / "base.yaml",
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(load_http_client_settings(res_, {}), defaults);
}

// Start-up reads base.yaml once: the credential and the request client's limits come from
// that read, as base.yaml alone stated them (not the environment file), even when the file
// changes afterwards.
TEST_F(LoaderTest, OneReadOfTheBaseFileServesTheCredentialAndTheClientLimits) {
  write("base.yaml",
        "active_config: local\nim_basic_auth: \"id:first\"\n"
        "http_client:\n  request_timeout_secs: 5\n");
  write("local.yaml", env_yaml("db") + "http_client:\n  request_timeout_secs: 9\n");
  // Returns the merged settings together with the base.yaml tree as it was read. The helpers below
  // use that tree, so the http_client section in local.yaml (9) is ignored, and rewriting
  // base.yaml afterwards changes nothing.
  auto loaded = load_settings_files(res_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  EXPECT_EQ(loaded->settings.database.sqlite_file, "db");
  ASSERT_NE(loaded->base_file, nullptr);

  write("base.yaml", "active_config: local\nim_basic_auth: \"id:second\"\n");
  EXPECT_EQ(basic_auth_setting(*loaded->base_file), "id:first");
  EXPECT_EQ(http_client_settings(loaded->base_file.get(), {}).request_timeout_secs, 5u);
  // Variables are still applied over the held tree.
  EXPECT_EQ(http_client_settings(loaded->base_file.get(),
                                 {{"APP_HTTP_CLIENT__REQUEST_TIMEOUT_SECS", "7"}})
                .request_timeout_secs,
            7u);
  // The file itself now says otherwise.
  EXPECT_EQ(load_basic_auth_setting(res_), "id:second");
  // The rewritten base.yaml has no http_client section, so a fresh read falls back to 120.
  EXPECT_EQ(load_http_client_settings(res_, {}).request_timeout_secs, 120u);

  // A failed read gives no tree, only the loader's error.
  fs::remove(cfg() / "base.yaml");
  auto missing = load_settings_files(res_);
  ASSERT_FALSE(missing.ok());
  // The failure text matches load_configuration's exactly, so both paths report a missing
  // base.yaml the same way.
  EXPECT_EQ(missing.error().text, load_configuration(res_).error().text);
}

}  // namespace
}  // namespace zephyn::configuration
