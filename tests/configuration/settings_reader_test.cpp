/*
 * Tests that turn YAML text into Settings in two steps: parse_yaml builds a ConfigValue tree
 * tagged with an origin, and read_settings maps that tree onto the Settings record and its
 * optional sections. The read helper chains the two, so each test feeds YAML and inspects either
 * the record or the error text. Error cases compare exact messages. Missing fields name a dotted
 * path, and type or length mismatches name the kind found, the kind expected and the key. Later
 * tests cover float_to_text, debug_quote, debug_string and to_json, including masking in the debug
 * form and the handling of bytes that are not UTF-8.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configuration/settings.h"
#include "configuration/settings_tree.h"

namespace zephyn::configuration {
namespace {

// Origin passed to every parse_yaml call. Error texts that carry a location end with " in "
// followed by this value, so the expected strings are built from this constant.
constexpr const char* kOrigin = "/res/configuration/local.yaml";

// Stops at the parse error and returns its text unchanged; only a parsed tree reaches
// read_settings. File-level and field-level failures therefore surface as the same string error.
Result<Settings, std::string> read(const std::string& yaml) {
  auto tree = parse_yaml(yaml, kOrigin);
  if (!tree) return Err(tree.error());
  return read_settings(*tree);
}

// The smallest document that reads: both required sections with all of their fields. Tests append
// optional sections to it, and a later case shows that a key spelled with a different case
// ("Backend") does not count as this section.
const std::string kRequired =
    "database:\n  sqlite_file: db.sqlite\n"
    "backend:\n  base_url: http://h\n  ws_url: ws://h/ws\n";

// Unknown top-level keys (active_config, backend_extra) are ignored. An optional section given as
// null (youdao: ~) reads as absent, just like one left out, and to_json writes each absent section
// as null.
TEST(SettingsReader, RequiredSectionsAloneLeaveTheOptionalOnesNone) {
  auto s = read(kRequired + "active_config: local\nbackend_extra: {a: [1, 2]}\nyoudao: ~\n");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->database.sqlite_file, "db.sqlite");
  EXPECT_EQ(s->backend.base_url, "http://h");
  EXPECT_EQ(s->backend.ws_url, "ws://h/ws");
  EXPECT_FALSE(s->youdao || s->tencent || s->minio || s->ice_server);
  EXPECT_EQ(
      to_json(*s),
      R"({"database":{"sqlite_file":"db.sqlite"},"backend":{"base_url":"http://h","ws_url":"ws://h/ws"},)"
      R"("youdao":null,"tencent":null,"minio":null,"ice_server":null})");
}

// Each scalar becomes the string field's text. Integers come out in decimal (0x1F gives "31"),
// floats use the plain decimal form (1.0 gives "1", 1e3 gives "1000") and booleans become words.
// Quoted scalars keep their characters as written ("007", '1.0'). A sequence fills fields by
// position, so [by_position] sets sqlite_file.
TEST(SettingsReader, ScalarsBecomeTextAndListsByPosition) {
  struct Case {
    std::string yaml;  // replaces the database section
    std::string sqlite_file;
  };
  const std::vector<Case> cases = {
      {"database: {sqlite_file: 12345}", "12345"}, {"database: {sqlite_file: -7}", "-7"},
      {"database: {sqlite_file: 0x1F}", "31"},     {"database: {sqlite_file: 1.0}", "1"},
      {"database: {sqlite_file: 2.5}", "2.5"},     {"database: {sqlite_file: 1e3}", "1000"},
      {"database: {sqlite_file: true}", "true"},   {"database: {sqlite_file: \"007\"}", "007"},
      {"database: {sqlite_file: '1.0'}", "1.0"},   {"database: [by_position]", "by_position"},
  };
  for (const auto& c : cases) {
    // The backend section goes after a newline so that the flow-style database line stays a
    // separate top-level entry.
    auto s = read(c.yaml + "\nbackend:\n  base_url: http://h\n  ws_url: ws://h\n");
    ASSERT_TRUE(s.ok()) << c.yaml << ": " << s.error();
    EXPECT_EQ(s->database.sqlite_file, c.sqlite_file) << c.yaml;
  }
}

TEST(SettingsReader, ErrorsNameTheDottedPathAndTheKinds) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const std::string in = std::string(" in ") + kOrigin;
  // Missing fields report their dotted path without the origin. With both sections absent, "{}"
  // reports database, the one declared first. Type errors name the kind found (unit value for
  // empty or ~, map, sequence, a quoted string, or an integer, float or boolean in backticks),
  // then the expected kind and the key, with sequence items indexed as in urls[1]. Length errors
  // count elements and carry no origin: ice_server [[a], u] has 2 elements where IceServer needs
  // 3.
  const std::vector<Case> cases = {
      {"backend: {base_url: a, ws_url: b}\n", "missing configuration field \"database\""},
      {"database: {sqlite_file: x}\nBackend: {base_url: a, ws_url: b}\n",
       "missing configuration field \"backend\""},
      {"{}", "missing configuration field \"database\""},  // declaration order decides
      {"database: {sqlite_file: x}\nbackend: {base_url: a}\n",
       "missing configuration field \"backend.ws_url\""},
      {kRequired + "youdao: {app_key: k}\n", "missing configuration field \"youdao.app_secret\""},
      {"database: {sqlite_file: }\nbackend: {base_url: a, ws_url: b}\n",
       "invalid type: unit value, expected a string for key `database.sqlite_file`" + in},
      {"database: {sqlite_file: {a: 1}}\nbackend: {base_url: a, ws_url: b}\n",
       "invalid type: map, expected a string for key `database.sqlite_file`" + in},
      {"database: {sqlite_file: [a]}\nbackend: {base_url: a, ws_url: b}\n",
       "invalid type: sequence, expected a string for key `database.sqlite_file`" + in},
      {"database: ~\nbackend: {base_url: a, ws_url: b}\n",
       "invalid type: unit value, expected struct DatabaseSettings for key `database`" + in},
      {"database: {sqlite_file: x}\nbackend: \"a\\\"b\"\n",
       "invalid type: string \"a\\\"b\", expected struct BackendSettings for key `backend`" + in},
      {"database: 5\nbackend: {base_url: a, ws_url: b}\n",
       "invalid type: integer `5`, expected struct DatabaseSettings for key `database`" + in},
      {"database: 1.0\nbackend: {base_url: a, ws_url: b}\n",
       "invalid type: floating point `1.0`, expected struct DatabaseSettings for key `database`" +
           in},
      {"database: false\nbackend: {base_url: a, ws_url: b}\n",
       "invalid type: boolean `false`, expected struct DatabaseSettings for key `database`" + in},
      {kRequired + "ice_server: {urls: stun:x, username: u, credential: c}\n",
       "invalid type: string \"stun:x\", expected a sequence for key `ice_server.urls`" + in},
      {kRequired + "ice_server: {urls: [a, [b]], username: u, credential: c}\n",
       "invalid type: sequence, expected a string for key `ice_server.urls[1]`" + in},
      {kRequired + "minio: {endpoint: e, bucket: b, access_key: a, secret_key: s, region: ~, "
                   "download_domain: d}\n",
       "invalid type: unit value, expected a string for key `minio.region`" + in},
      {"database: []\nbackend: {base_url: a, ws_url: b}\n",
       "invalid length 0, expected struct DatabaseSettings with 1 element for key `database`"},
      {kRequired + "ice_server: [[a], u]\n",
       "invalid length 2, expected struct IceServer with 3 elements for key `ice_server`"},
      {kRequired + "tencent: [~, s, m]\n",
       "invalid type: unit value, expected a string for key `tencent[0]`" + in},
  };
  // Every case must fail, and the single error string is compared whole. Each case therefore pins
  // down which field the reader rejects.
  for (const auto& c : cases) {
    auto s = read(c.yaml);
    ASSERT_FALSE(s.ok()) << c.yaml;
    EXPECT_EQ(s.error(), c.error) << c.yaml;
  }
}

// Fills every optional section by name. An empty urls sequence is accepted and gives an IceServer
// with no urls.
TEST(SettingsReader, EveryOptionalSectionReads) {
  auto s = read(kRequired +
                "youdao: {app_key: yk, app_secret: ys}\n"
                "tencent: {api_key: ta, secret_id: ti, map_key: tm}\n"
                "minio: {endpoint: e, bucket: b, access_key: ak, secret_key: sk, region: r, "
                "download_domain: d}\n"
                "ice_server: {urls: [], username: u, credential: c}\n");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->youdao, (Youdao{"yk", "ys"}));
  EXPECT_EQ(s->tencent, (Tencent{"ta", "ti", "tm"}));
  EXPECT_EQ(s->minio, (MinioSettings{"e", "b", "ak", "sk", "r", "d"}));
  EXPECT_EQ(s->ice_server, (IceServer{{}, "u", "c"}));
}

// A sequence fills a record's fields by position, in the order the reply lists them.
TEST(SettingsReader, SequencesFillEachRecordInFieldOrder) {
  // Gives every section, required or optional, as a flow sequence. Values are assigned in the
  // order the record declares its fields, and the nested sequence [stun:a] fills the urls list.
  auto s = read(
      "database: [db]\n"
      "backend: [http://h, ws://h/ws]\n"
      "youdao: [yk, ys]\n"
      "tencent: [ta, ti, tm]\n"
      "minio: [e, b, ak, sk, r, d]\n"
      "ice_server: [[stun:a], u, c]\n");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(
      to_json(*s),
      R"({"database":{"sqlite_file":"db"},"backend":{"base_url":"http://h","ws_url":"ws://h/ws"},)"
      R"("youdao":{"app_key":"yk","app_secret":"ys"},)"
      R"("tencent":{"api_key":"ta","secret_id":"ti","map_key":"tm"},)"
      R"("minio":{"endpoint":"e","bucket":"b","access_key":"ak","secret_key":"sk",)"
      R"("region":"r","download_domain":"d"},)"
      R"("ice_server":{"urls":["stun:a"],"username":"u","credential":"c"}})");
}

// Tests parse_yaml alone. An empty file, or one with only a comment, parses to an empty Map. Two
// documents, a top level that is not a map, a key that is a sequence or null, and a syntax error
// each fail with text ending in the origin.
TEST(SettingsYaml, FileLevelErrorsEndWithTheOrigin) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: parses to an empty map
  };
  const std::string in = std::string(" in ") + kOrigin;
  const std::vector<Case> cases = {
      {"", ""},
      {"# only a comment\n", ""},
      {"a: 1\n---\nb: 2\n", "Got 2 YAML documents, expected 1" + in},
      {"- a\n- b\n", "invalid type: sequence, expected a map" + in},
      {"just text\n", "invalid type: string \"just text\", expected a map" + in},
      {"? [a, b]\n: 1\n", "Cannot parse [a, b] because it is an unsupported hash key type" + in},
      {"~: 1\n", "Cannot parse ~ because it is an unsupported hash key type" + in},
  };
  for (const auto& c : cases) {
    auto tree = parse_yaml(c.yaml, kOrigin);
    if (c.error.empty()) {
      ASSERT_TRUE(tree.ok()) << c.yaml << ": " << tree.error();
      EXPECT_EQ(tree->kind, ConfigValue::Kind::Map);
      EXPECT_TRUE(tree->map.empty());
    } else {
      ASSERT_FALSE(tree.ok()) << c.yaml;
      EXPECT_EQ(tree.error(), c.error) << c.yaml;
    }
  }
  // An unclosed flow sequence. Only the suffix is checked, so the parser's own wording is left
  // free.
  auto broken = parse_yaml("a: [1, 2\n", kOrigin);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().ends_with(in)) << broken.error();
}

// Scalar keys are stored as their source text, so 2.50 stays "2.50" and true stays "true". A
// repeated key keeps the later value (x=e), and the entries come out in document order rather than
// sorted.
TEST(SettingsYaml, ScalarKeysBecomeText) {
  auto tree = parse_yaml("1: a\ntrue: b\n2.50: c\nx: d\nx: e\n", kOrigin);
  ASSERT_TRUE(tree.ok()) << tree.error();
  std::vector<std::string> keys;
  for (const auto& [k, v] : tree->map) keys.push_back(k + "=" + v.text);
  EXPECT_EQ(keys, (std::vector<std::string>{"1=a", "true=b", "2.50=c", "x=e"}));
}

// Doubles print with no exponent and no trailing zeros: 1e21 is spelled out in full, 1.5e-7
// becomes 0.00000015 and 1.0 becomes "1". Infinity prints as "inf".
TEST(SettingsText, FloatsAreWrittenInPlainDecimal) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1"},
      {2.5, "2.5"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {100.0, "100"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {123456.789, "123456.789"},
      {0.0, "0"},
      {1.0 / 0.0, "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_to_text(c.value), c.text) << c.value;
}

TEST(SettingsText, DebugQuoteEscapes) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"C:\\Users\\me", "\"C:\\\\Users\\\\me\""},
      {std::string("n\0l", 3), "\"n\\0l\""},
      {"l1\nl2\r\tx", "\"l1\\nl2\\r\\tx\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"中文，全角", "\"中文，全角\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"nb\xC2\xA0sp", "\"nb\\u{a0}sp\""},        // no-break space
      {"zw\xE2\x80\x8Bsp", "\"zw\\u{200b}sp\""},  // zero-width space
      {"e\xCC\x81", "\"e\\u{301}\""},             // combining acute accent
      {"it's", "\"it's\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

// debug_string writes nested Name { field: value } text with None or Some(...) for the optional
// sections. A default Settings shows every optional section as None.
TEST(SettingsText, DebugFormShowsEveryFieldAndMasksSecrets) {
  Settings s;
  s.database.sqlite_file = "db\"x";
  s.backend = {"http://h", "ws://h/ws"};
  EXPECT_EQ(
      debug_string(s),
      "Settings { database: DatabaseSettings { sqlite_file: \"db\\\"x\" }, backend: "
      "BackendSettings { "
      "base_url: \"http://h\", ws_url: \"ws://h/ws\" }, youdao: None, tencent: None, minio: None, "
      "ice_server: None }");

  // Once filled, the credential fields print as "***": app_secret, all three tencent fields, both
  // minio keys and the ice credential. app_key, username, region and the addresses stay readable.
  s.youdao = Youdao{"yk", "YOUDAO-SECRET"};
  s.tencent = Tencent{"TA", "TI", "TM"};
  s.minio = MinioSettings{"e", "b", "MINIO-AK", "MINIO-SK", "r", "d"};
  s.ice_server = IceServer{{"stun:a", "turn:b"}, "user", "ICE-CRED"};
  const auto text = debug_string(s);
  EXPECT_EQ(text,
            "Settings { database: DatabaseSettings { sqlite_file: \"db\\\"x\" }, backend: "
            "BackendSettings { "
            "base_url: \"http://h\", ws_url: \"ws://h/ws\" }, "
            "youdao: Some(Youdao { app_key: \"yk\", app_secret: \"***\" }), "
            "tencent: Some(Tencent { api_key: \"***\", secret_id: \"***\", map_key: \"***\" }), "
            "minio: Some(MinioSettings { endpoint: \"e\", bucket: \"b\", access_key: \"***\", "
            "secret_key: \"***\", "
            "region: \"r\", download_domain: \"d\" }), "
            "ice_server: Some(IceServer { urls: [\"stun:a\", \"turn:b\"], username: \"user\", "
            "credential: \"***\" }) }");
  // Searches the whole debug text, not only each field, so a secret value must not show up
  // anywhere else in the output either.
  for (const char* secret :
       {"YOUDAO-SECRET", "TA", "TI", "TM", "MINIO-AK", "MINIO-SK", "ICE-CRED"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  // The JSON reply carries every value: the front end needs the credentials.
  EXPECT_EQ(
      to_json(s),
      R"({"database":{"sqlite_file":"db\"x"},"backend":{"base_url":"http://h","ws_url":"ws://h/ws"},)"
      R"("youdao":{"app_key":"yk","app_secret":"YOUDAO-SECRET"},)"
      R"("tencent":{"api_key":"TA","secret_id":"TI","map_key":"TM"},)"
      R"("minio":{"endpoint":"e","bucket":"b","access_key":"MINIO-AK","secret_key":"MINIO-SK",)"
      R"("region":"r","download_domain":"d"},)"
      R"("ice_server":{"urls":["stun:a","turn:b"],"username":"user","credential":"ICE-CRED"}})");
}

// The files may hold bytes that are not UTF-8: the reply stays JSON that reads back, and the
// debugging form shows them as the replacement character.
TEST(SettingsText, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // The \xff byte inside a quoted scalar passes through parsing and reading unchanged; only the
  // output forms replace it.
  auto s =
      read("database: {sqlite_file: \"a\xff b\"}\nbackend: {base_url: http://h, ws_url: ws://h}\n");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->database.sqlite_file, "a\xff b");
  // to_json swaps the byte for the UTF-8 replacement character, so the reply stays valid JSON;
  // debug_string below does the same.
  EXPECT_TRUE(to_json(*s).starts_with("{\"database\":{\"sqlite_file\":\"a\xEF\xBF\xBD b\"},"))
      << to_json(*s);
  EXPECT_TRUE(debug_string(*s).starts_with(
      "Settings { database: DatabaseSettings { sqlite_file: \"a\xEF\xBF\xBD b\" }"))
      << debug_string(*s);
}

// A token carried in an address is a secret like the others.
TEST(SettingsText, DebugFormMasksATokenInAnyAddress) {
  // A query parameter named token, in any letter case, has its value masked up to the next & or #,
  // and an empty value is masked too. A name that merely ends in token is kept, and text after #
  // or in the path is not touched. The rule applies to the backend addresses, the minio endpoint
  // and download domain, and the ice urls.
  const struct {
    std::string url, shown;
  } cases[] = {
      {"ws://h/ws?uid=1&Token=SECRET-1&x=2", "ws://h/ws?uid=1&Token=***&x=2"},
      {"ws://h/ws?token=SECRET-2#Token=frag", "ws://h/ws?token=***#Token=frag"},
      {"ws://h/ws?TOKEN=SECRET-3&Token=SECRET-4", "ws://h/ws?TOKEN=***&Token=***"},
      {"ws://h/ws?mytoken=kept&Token=", "ws://h/ws?mytoken=kept&Token=***"},
      {"ws://h/Token=path", "ws://h/Token=path"},  // not a query parameter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Settings s;
    s.backend = {c.url, c.url};
    s.minio = MinioSettings{c.url, "b", "AK", "SK", "r", c.url};
    s.ice_server = IceServer{{c.url}, "user", "CRED"};
    const std::string q = "\"" + c.shown + "\"";
    // sqlite_file is left at its default, which shows as "".
    EXPECT_EQ(debug_string(s),
              "Settings { database: DatabaseSettings { sqlite_file: \"\" }, backend: "
              "BackendSettings { base_url: " +
                  q + ", ws_url: " + q +
                  " }, youdao: None, "
                  "tencent: None, minio: Some(MinioSettings { endpoint: " +
                  q +
                  ", bucket: \"b\", "
                  "access_key: \"***\", secret_key: \"***\", region: \"r\", download_domain: " +
                  q + " }), ice_server: Some(IceServer { urls: [" + q +
                  "], username: \"user\", "
                  "credential: \"***\" }) }");
  }
}

}  // namespace
}  // namespace zephyn::configuration
