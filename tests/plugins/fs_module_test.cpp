// The page's file-system calls under a hostile local process: a folder inside the scope that
// keeps trading places with a link to a private folder.
#include "plugins/fs_module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "base/safe_open.h"
#include "manifest/permissions.h"
#include "plugins/fs_fixture.h"
#include "support/headless_app.h"
#include "support/link_flipper.h"
#include "support/temp_dir.h"

namespace zephyn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An application with the file-system module alone, its home folder in a temporary folder.
class FsApp {
 public:
  FsApp() {
    // The temporary folder is in the scope: its own, so that the rest of the test folder is not.
    fs::create_directories(dir_ / "tmp");
    app_ = std::make_unique<testing::HeadlessApp>(
        std::map<std::string, std::string>{{"HOME", (dir_ / "home").string()},
                                           {"TMPDIR", (dir_ / "tmp").string()}},
        [](shell::AppContext& ctx, shell::AppBuilder& builder) {
          ctx.permission_check = [](std::string_view key, std::string_view window,
                                    std::string_view webview, bool local) {
            return manifest::check_plugin_invocation(manifest::permission_table(), key, window,
                                                     webview, local);
          };
          builder.module(std::make_unique<FsModule>(manifest::permission_table()));
        });
  }
  const fs::path& root() const { return dir_.path(); }

  // A call from the window "login"; {"ok": ...} or {"error": ...}.
  json call(const std::string& cmd, json args) { return app_->call(cmd, std::move(args)); }
  // The same reply as written: {"ok":<value>} or {"error":"<text>"}.
  std::string call_text(const std::string& cmd, json args) {
    return app_->call_text(cmd, std::move(args));
  }
  // The bytes of a reply given as bytes; nullopt for any other reply.
  std::optional<std::string> call_bytes(const std::string& cmd, json args) {
    return app_->call_bytes(cmd, std::move(args));
  }

 private:
  testing::TempDir dir_{"zephyn-fs-module"};
  std::unique_ptr<testing::HeadlessApp> app_;  // after the folder: goes before it
};

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Run with openat2 and with the walk used where the kernel lacks it.
class FsModuleRace : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { safe_open::detail::force_walk(GetParam()); }
  void TearDown() override { safe_open::detail::force_walk(false); }
};

TEST_P(FsModuleRace, NoByteOfTheFileOutsideIsReadOrWritten) {
  FsApp h;
  const fs::path downloads = h.root() / "home" / "Downloads";
  const fs::path outside = h.root() / "private";
  fs::create_directories(downloads / "flip");
  fs::create_directories(outside);
  write(downloads / "flip" / "note.txt", "inside");
  write(outside / "note.txt", "SECRET");
  const std::string note = (downloads / "flip" / "note.txt").string();
  const std::string fresh = (downloads / "flip" / "fresh.txt").string();
  // The scope admits the note while nothing races.
  ASSERT_EQ(h.call("plugin:fs|read_text_file", {{"path", note}}), json({{"ok", "inside"}}));

  const struct {
    const char* command;
    json args;
  } cases[] = {
      {"plugin:fs|read_text_file", {{"path", note}}},
      {"plugin:fs|read_file", {{"path", note}}},
      {"plugin:fs|write_text_file", {{"path", note}, {"data", "inside"}}},
      {"plugin:fs|write_text_file", {{"path", fresh}, {"data", "planted"}}},
      {"plugin:fs|write_file", {{"path", fresh}, {"data", {112, 108}}}},
      {"plugin:fs|mkdir", {{"path", fresh + ".d"}, {"options", {{"recursive", true}}}}},
      {"plugin:fs|remove", {{"path", fresh}}},
  };
  testing::LinkFlipper flipper(downloads / "flip", outside);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (" " + c.args.dump()));
    for (int i = 0; i < 200; ++i) {
      const json reply = h.call(c.command, c.args);
      if (!reply.contains("ok")) continue;  // refused or failed: both keep the secret
      if (c.args.contains("data")) continue;
      if (reply["ok"].is_string()) {
        ASSERT_EQ(reply["ok"], "inside");
      }
      if (reply["ok"].is_array()) {
        ASSERT_EQ(reply["ok"], json::array({105, 110, 115, 105, 100, 101}));
      }
    }
  }
  EXPECT_GT(flipper.swaps(), 0u);
  EXPECT_EQ(read(outside / "note.txt"), "SECRET");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator{}), 1);
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, FsModuleRace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

// A listing as the page receives it: each entry's keys in byte order, links reported as
// what they lead to, names escaped and bytes that are not UTF-8 replaced. One entry per
// folder, since the order of a listing is the file system's.
TEST(FsModuleListing, EachEntryIsWrittenInItsFixedForm) {
  FsApp h;
  const fs::path downloads = h.root() / "home" / "Downloads";
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string entry;
  } cases[] = {
      {"file", [](const fs::path& d) { write(d / "a\"b\\c.txt", "x"); },
       R"({"isDirectory":false,"isFile":true,"isSymlink":false,"name":"a\"b\\c.txt"})"},
      {"folder", [](const fs::path& d) { fs::create_directory(d / "sub"); },
       R"({"isDirectory":true,"isFile":false,"isSymlink":false,"name":"sub"})"},
      {"link to a folder",
       [&](const fs::path& d) { fs::create_directory_symlink(downloads, d / "up"); },
       R"({"isDirectory":true,"isFile":false,"isSymlink":true,"name":"up"})"},
      {"dangling link", [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "gone"); },
       R"({"isDirectory":false,"isFile":false,"isSymlink":true,"name":"gone"})"},
      {"not UTF-8", [](const fs::path& d) { write(d / "bad\xff\x01.txt", ""); },
       "{\"isDirectory\":false,\"isFile\":true,\"isSymlink\":false,\"name\":"
       "\"bad\xEF\xBF\xBD\\u0001.txt\"}"},
  };
  for (const auto& c : cases) {
    const fs::path dir = downloads / c.name;
    fs::create_directories(dir);
    c.make(dir);
    EXPECT_EQ(h.call_text("plugin:fs|read_dir", {{"path", dir.string()}}),
              "{\"ok\":[" + c.entry + "]}")
        << c.name;
  }
  fs::create_directories(downloads / "empty");
  EXPECT_EQ(h.call_text("plugin:fs|read_dir", {{"path", (downloads / "empty").string()}}),
            R"({"ok":[]})");
}

// Which refusal a call gets when more than one thing is wrong with it: the path arguments in
// their order, then the place in the scope, then the command's other arguments.
TEST(FsModuleRefusals, EachCheckKeepsItsPlace) {
  FsApp h;
  const fs::path downloads = h.root() / "home" / "Downloads";
  fs::create_directories(downloads);
  write(downloads / "a.txt", "abc");
  const std::string in = (downloads / "a.txt").string();
  const std::string out = (h.root() / "private.txt").string();
  auto invalid = [](const std::string& cmd, const std::string& key, const std::string& cause) {
    return json{
        {"error", "invalid args `" + key + "` for command `plugin:fs|" + cmd + "`: " + cause}}
        .dump();
  };
  auto error = [](const std::string& text) { return json{{"error", text}}.dump(); };
  auto missing = [&](const std::string& cmd, const std::string& key) {
    return error("command plugin:fs|" + cmd + " missing required key " + key);
  };
  const std::string str = "expected a string";
  const struct {
    const char* command;
    json args;
    std::string reply;
  } cases[] = {
      {"write_text_file", {{"data", 5}}, missing("write_text_file", "path")},
      {"write_text_file", {{"path", 1}, {"data", 5}}, invalid("write_text_file", "path", str)},
      {"write_text_file",
       {{"path", "rel.txt"}, {"data", 5}},
       error("path rel.txt must be absolute or name a base directory")},
      {"write_text_file",
       {{"path", "a"}, {"options", {{"baseDir", "Nowhere"}}}, {"data", 5}},
       error("unknown base directory \"Nowhere\"")},
      {"write_text_file", {{"path", out}, {"data", 5}}, error("forbidden path: " + out)},
      {"write_text_file", {{"path", in}, {"data", 5}}, invalid("write_text_file", "data", str)},
      {"write_file", {{"path", out}, {"data", "x"}}, error("forbidden path: " + out)},
      {"write_file",
       {{"path", in}, {"data", "x"}},
       invalid("write_file", "data", "expected an array of bytes")},
      {"write_file", {{"path", in}, {"data", {1, 256}}}, error("data must be bytes")},
      // Past 32 bits: not a byte, though its low bits would make one.
      {"write_file", {{"path", in}, {"data", {1, 4294967297ULL}}}, error("data must be bytes")},
      {"truncate", {{"path", out}, {"len", -1}}, error("forbidden path: " + out)},
      {"truncate",
       {{"path", in}, {"len", -1}},
       invalid("truncate", "len", "expected a byte count")},
      {"copy_file", {{"fromPath", 1}}, invalid("copy_file", "fromPath", str)},
      {"copy_file", {{"fromPath", out}}, missing("copy_file", "toPath")},
      {"copy_file", {{"fromPath", out}, {"toPath", out}}, error("forbidden path: " + out)},
      {"copy_file", {{"fromPath", in}, {"toPath", out}}, error("forbidden path: " + out)},
      {"rename", {{"oldPath", in}}, missing("rename", "newPath")},
      {"rename", {{"oldPath", out}, {"newPath", in}}, error("forbidden path: " + out)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.call_text(std::string("plugin:fs|") + c.command, c.args), c.reply)
        << c.command << " " << c.args.dump();
  }
  EXPECT_EQ(read(downloads / "a.txt"), "abc");
}

// A file's bytes as the page receives them: an array of numbers, each written in its shortest
// form, whatever the byte.
TEST(FsModuleReadFile, BytesAreWrittenAsAnArrayOfNumbers) {
  FsApp h;
  const fs::path downloads = h.root() / "home" / "Downloads";
  fs::create_directories(downloads);
  const struct {
    std::string content;
    const char* reply;
  } cases[] = {
      {"", R"({"ok":[]})"},
      {std::string("\0", 1), R"({"ok":[0]})"},
      {"\x09\x0a\x63\x64\xc7\xff", R"({"ok":[9,10,99,100,199,255]})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path file = downloads / ("f" + std::to_string(n++));
    write(file, c.content);
    EXPECT_EQ(h.call_text("plugin:fs|read_file", {{"path", file.string()}}), c.reply) << file;
  }
}

// A whole-file read returns up to 64 MiB; a larger file is refused by its size before a byte is
// read, pointing to reads in parts. The files are sparse: no test writes a gigabyte.
TEST(FsModuleReadFile, AWholeReadStopsAt64MiB) {
  FsApp h;
  const fs::path downloads = h.root() / "home" / "Downloads";
  fs::create_directories(downloads);
  constexpr std::uint64_t kCap = std::uint64_t{64} << 20;
  const std::string over =
      "file is 67108865 bytes, more than the 67108864 bytes a whole read "
      "returns; read it in parts with open and read";
  const std::string huge =
      "file is 536870912 bytes, more than the 67108864 bytes a whole read "
      "returns; read it in parts with open and read";
  EXPECT_EQ(whole_read_too_large_text(kCap + 1), over);
  const struct {
    const char* command;
    std::uint64_t size;
    std::string refusal;  // empty: the file comes whole
  } cases[] = {
      {"read_file", 3, ""},
      {"read_text_file", 3, ""},
      {"read_file", kCap, ""},
      {"read_file", kCap + 1, over},
      {"read_text_file", kCap + 1, over},
      {"read_file", kCap * 8, huge},
      {"read_text_file", kCap * 8, huge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " of " + std::to_string(c.size));
    const fs::path file = downloads / "sized.bin";
    write(file, "abc");
    fs::resize_file(file, c.size);
    const std::string command = std::string("plugin:fs|") + c.command;
    const json args = {{"path", file.string()}};
    if (!c.refusal.empty()) {
      EXPECT_EQ(h.call_text(command, args), json({{"error", c.refusal}}).dump());
    } else if (command.ends_with("read_text_file")) {
      EXPECT_EQ(h.call_text(command, args), R"({"ok":"abc"})");
    } else {
      std::string expected(c.size, '\0');
      expected.replace(0, 3, "abc");
      const auto bytes = h.call_bytes(command, args);
      ASSERT_TRUE(bytes.has_value());
      EXPECT_TRUE(*bytes == expected) << bytes->size();
    }
  }
}

// The text of a file is replied as the JSON string it was always written as, and the reply
// is measured as written against the cap of 64 MiB: escapes count (a NUL byte is six bytes
// written), the quotes count, and the refusal by the file's size comes first.
TEST(FsModuleReadTextFile, TheReplyIsMeasuredAsWrittenAgainstTheCap) {
  FsApp h;
  const fs::path downloads = h.root() / "home" / "Downloads";
  fs::create_directories(downloads);
  constexpr std::uint64_t kCap = std::uint64_t{64} << 20;
  const auto refused = [](std::uint64_t written) {
    return json({{"error", "file text is " + std::to_string(written) +
                               " bytes as written, more than the 67108864 bytes a reply holds; "
                               "read it in parts with open and read"}})
        .dump();
  };
  // Every byte, and UTF-8 well and badly formed: as nlohmann writes it, U+FFFD and all.
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  every_byte +=
      "\xc3\xbc \xe4\xb8\xad \xf0\x9f\x98\x80 \xe4\xb8 \xf0\x9f\x98"
      "A \xc0\xaf \xed\xa0\x80";
  const auto as_written = [](const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
  };
  // A reply of exactly the cap: 11184810 NUL bytes are 67108860 bytes written, with two more
  // bytes and the quotes 67108864.
  constexpr std::uint64_t kNuls = 11184810;
  const auto escaped_nuls = [] {
    std::string text;
    text.reserve(kNuls * 6 + 2);
    for (std::uint64_t i = 0; i < kNuls; ++i) text += "\\u0000";
    return text;
  };
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string reply;
  } cases[] = {
      {"plain text", [](const fs::path& p) { write(p, "plain text"); }, R"({"ok":"plain text"})"},
      {"empty", [](const fs::path& p) { write(p, ""); }, R"({"ok":""})"},
      {"every kind of byte", [&](const fs::path& p) { write(p, every_byte); },
       R"({"ok":)" + as_written(every_byte) + "}"},
      {"plain text of 64 MiB less two bytes: its reply is the cap",
       [&](const fs::path& p) { write(p, std::string(kCap - 2, 'x')); },
       R"({"ok":")" + std::string(kCap - 2, 'x') + "\"}"},
      {"plain text of 64 MiB: its reply is two bytes past the cap",
       [&](const fs::path& p) { write(p, std::string(kCap, 'x')); }, refused(kCap + 2)},
      {"escaped text whose reply is the cap",
       [&](const fs::path& p) {
         testing::write_sparse(p, kNuls + 2, {{kNuls, "ab"}});
       },
       R"({"ok":")" + escaped_nuls() + "ab\"}"},
      {"escaped text whose reply is a byte past the cap",
       [&](const fs::path& p) {
         testing::write_sparse(p, kNuls + 3, {{kNuls, "abc"}});
       },
       refused(kCap + 1)},
      {"64 MiB of NUL", [&](const fs::path& p) { testing::write_sparse(p, kCap); },
       refused(6 * kCap + 2)},
      {"a file past 64 MiB is refused by its size first",
       [&](const fs::path& p) { testing::write_sparse(p, kCap + 1); },
       json({{"error", whole_read_too_large_text(kCap + 1)}}).dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = downloads / "text.txt";
    fs::remove(file);
    c.make(file);
    EXPECT_TRUE(testing::same_text(
        h.call_text("plugin:fs|read_text_file", {{"path", file.string()}}), c.reply));
  }
}

}  // namespace
}  // namespace zephyn
