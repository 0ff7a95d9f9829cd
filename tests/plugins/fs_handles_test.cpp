// The file-system commands on open files: what open and create make, the calls on the handle,
// the scope and links at the opening, a handle used after it was closed or its window went,
// the read cap, and a file read line by line.
#include "plugins/fs_handles.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "plugins/fs_fixture.h"

namespace zephyn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct FsHandles : testing::FsFixture {
  FsHandles() : FsFixture("zephyn-fs-handles") {}

  // A rid, or the test fails.
  json open(const fs::path& p, json options = json::object(), const char* cmd = "plugin:fs|open") {
    const json reply = h.call(cmd, {{"path", p.string()}, {"options", options}});
    EXPECT_TRUE(reply.contains("ok") && reply["ok"].is_number_unsigned()) << cmd << reply;
    return reply.value("ok", json());
  }
  // The reply of read, given as bytes: the bytes, then their count as 8 bytes little-endian.
  static std::string read_reply(std::string_view bytes) {
    std::string out(bytes);
    const std::uint64_t n = bytes.size();
    for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    return out;
  }
  // This process's descriptors open on `file`.
  static std::size_t descriptors_on(const fs::path& file) {
    std::size_t n = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec) == file) ++n;
    }
    return n;
  }
};

TEST_F(FsHandles, AnOpenFileIsReadWrittenSoughtAndCut) {
  const json rid = open(in / "a.txt", {{"read", true}, {"write", true}});
  EXPECT_EQ(h.call_bytes("plugin:fs|read", {{"rid", rid}, {"len", 3}}), read_reply("alp"));
  EXPECT_EQ(h.call_bytes("plugin:fs|read", {{"rid", rid}, {"len", 100}}), read_reply("ha"));
  EXPECT_EQ(h.call_bytes("plugin:fs|read", {{"rid", rid}, {"len", 100}}), read_reply(""));
  EXPECT_EQ(h.call_text("plugin:fs|write", {{"rid", rid}, {"data", {33, 10}}}), R"({"ok":2})");
  for (const json& not_bytes : {json{1, -1}, json{1, 256}, json{1, 4294967297ULL}}) {
    EXPECT_EQ(h.call_text("plugin:fs|write", {{"rid", rid}, {"data", not_bytes}}),
              R"({"error":"data must be bytes"})")
        << not_bytes;
  }
  EXPECT_EQ(h.call_text("plugin:fs|seek", {{"rid", rid}, {"offset", 1}, {"whence", 0}}),
            R"({"ok":1})");
  EXPECT_EQ(h.call_text("plugin:fs|seek", {{"rid", rid}, {"offset", 2}, {"whence", 1}}),
            R"({"ok":3})");
  EXPECT_EQ(h.call_text("plugin:fs|seek", {{"rid", rid}, {"offset", -1}, {"whence", 2}}),
            R"({"ok":6})");
  EXPECT_EQ(h.call_bytes("plugin:fs|read", {{"rid", rid}, {"len", 9}}), read_reply("\n"));
  EXPECT_EQ(read(in / "a.txt"), "alpha!\n");
  const json st = h.call("plugin:fs|fstat", {{"rid", rid}})["ok"];
  EXPECT_EQ(st["isFile"], true);
  EXPECT_EQ(st["size"], 7);
  EXPECT_TRUE(st["mtime"].is_number());
  EXPECT_EQ(h.call_text("plugin:fs|ftruncate", {{"rid", rid}, {"len", 2}}), R"({"ok":null})");
  EXPECT_EQ(read(in / "a.txt"), "al");
  EXPECT_EQ(h.call_text("plugin:fs|ftruncate", {{"rid", rid}}), R"({"ok":null})");
  EXPECT_EQ(read(in / "a.txt"), "");

  // Each way of opening, and what it does to the file.
  const struct {
    json options;
    const char* before;  // nullptr: no file
    const char* written;
    const char* after;  // nullptr: the open is refused
  } opens[] = {
      {json::object(), "abc", "x", nullptr},  // read only: the write fails
      {{{"write", true}}, "abc", "x", "xbc"},
      {{{"append", true}}, "abc", "x", "abcx"},
      {{{"write", true}, {"truncate", true}}, "abc", "x", "x"},
      {{{"write", true}, {"create", true}}, nullptr, "x", "x"},
      {{{"write", true}, {"createNew", true}}, nullptr, "x", "x"},
      {{{"write", true}, {"createNew", true}}, "abc", "x", nullptr},
      {{{"write", true}}, nullptr, "x", nullptr},
      {{{"create", true}}, nullptr, "x", nullptr},  // creating needs writing
  };
  for (const auto& o : opens) {
    SCOPED_TRACE(o.options.dump() + " on " + (o.before ? o.before : "nothing"));
    fs::remove(in / "o.txt");
    if (o.before) write(in / "o.txt", o.before);
    const json reply =
        h.call("plugin:fs|open", {{"path", (in / "o.txt").string()}, {"options", o.options}});
    if (!o.after) {
      if (reply.contains("ok")) {
        EXPECT_TRUE(
            h.call("plugin:fs|write", {{"rid", reply["ok"]}, {"data", {120}}}).contains("error"));
      }
      EXPECT_EQ(fs::exists(in / "o.txt") ? read(in / "o.txt") : "<none>",
                o.before ? o.before : "<none>");
      continue;
    }
    ASSERT_TRUE(reply.contains("ok")) << reply;
    EXPECT_EQ(h.call_text("plugin:fs|write", {{"rid", reply["ok"]}, {"data", {120}}}),
              R"({"ok":1})");
    EXPECT_EQ(read(in / "o.txt"), o.after);
  }
  // A created file is made with the mode asked for (less the umask), and create empties one.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  open(in / "m.txt", {{"write", true}, {"create", true}, {"mode", 0640}});
  EXPECT_EQ(static_cast<mode_t>(fs::status(in / "m.txt").permissions()), 0640 & ~mask);
  const json made = open(in / "a.txt", json::object(), "plugin:fs|create");
  EXPECT_EQ(h.call_text("plugin:fs|write", {{"rid", made}, {"data", {104, 105}}}), R"({"ok":2})");
  EXPECT_EQ(read(in / "a.txt"), "hi");
}

// A page asks for permission bits alone: set-user-ID, set-group-ID and sticky bits of `mode`
// are dropped, and the umask still applies; a copy takes its source's permission bits alone.
TEST_F(FsHandles, ANewFileGetsOnlyPermissionBits) {
  struct UmaskScope {
    mode_t old = ::umask(022);
    ~UmaskScope() { ::umask(old); }
  } umask_022;
  const struct {
    mode_t asked, made;
  } cases[] = {{06777, 0755}, {01777, 0755}, {04755, 0755}, {02640, 0640},
               {0644, 0644},  {0777, 0755},  {0600, 0600}};
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    const fs::path made = in / "made.bin";
    fs::remove(made);
    open(made, {{"write", true}, {"create", true}, {"mode", c.asked}});
    EXPECT_EQ(mode_of(made), c.made);
    // The same bits on a copy, whatever bits its source had.
    ASSERT_EQ(::chmod(made.c_str(), c.asked), 0);
    fs::remove(in / "copy.bin");
    EXPECT_EQ(h.call_text("plugin:fs|copy_file",
                          {{"fromPath", made.string()}, {"toPath", (in / "copy.bin").string()}}),
              R"({"ok":null})");
    EXPECT_EQ(mode_of(in / "copy.bin"), c.asked & 0777);
  }
}

TEST_F(FsHandles, OpeningIsRefusedOutsideTheScopeAndThroughLinksLeadingOut) {
  fs::create_directory_symlink(out, in / "way");
  fs::create_symlink(out / "secret.txt", in / "file-link");
  for (const char* cmd : {"plugin:fs|open", "plugin:fs|create", "plugin:fs|read_text_file_lines"}) {
    for (const fs::path& p :
         {out / "secret.txt", in / "way/secret.txt", in / "file-link", in / "way/new.txt"}) {
      const json reply =
          h.call(cmd, {{"path", p.string()}, {"options", {{"write", true}, {"create", true}}}});
      EXPECT_TRUE(reply.contains("error")) << cmd << " " << p << " " << reply;
    }
  }
  EXPECT_EQ(read(out / "secret.txt"), "SECRET");
  EXPECT_FALSE(fs::exists(out / "new.txt"));
  EXPECT_EQ(h.call_text("plugin:fs|open", {{"path", (out / "secret.txt").string()}}),
            json({{"error", "forbidden path: " + (out / "secret.txt").string()}}).dump());
  fs::create_directory(in / "dir");
  EXPECT_EQ(h.call("plugin:fs|open", {{"path", (in / "dir").string()}})["error"],
            "failed to open file at path: " + (in / "dir").string() + ": Is a directory");
}

TEST_F(FsHandles, AHandleIsGoneAfterItsCloseAndWithItsWindow) {
  const json rid = open(in / "a.txt");
  const json lines = open(in / "a.txt", json::object(), "plugin:fs|read_text_file_lines");
  EXPECT_EQ(h.call_text("plugin:resources|close", {{"rid", rid}}), R"({"ok":null})");
  const struct {
    const char* cmd;
    json args;
  } calls[] = {
      {"plugin:fs|read", {{"rid", rid}, {"len", 1}}},
      {"plugin:fs|write", {{"rid", rid}, {"data", {1}}}},
      {"plugin:fs|seek", {{"rid", rid}, {"offset", 0}, {"whence", 0}}},
      {"plugin:fs|fstat", {{"rid", rid}}},
      {"plugin:fs|ftruncate", {{"rid", rid}}},
      {"plugin:fs|read_text_file_lines_next", {{"rid", rid}}},
      // A handle of another kind is no file.
      {"plugin:fs|read", {{"rid", lines}, {"len", 1}}},
      {"plugin:fs|read", {{"rid", 999}, {"len", 1}}},
  };
  // Worded as the shared resource table words it.
  for (const auto& c : calls) {
    EXPECT_EQ(h.call_text(c.cmd, c.args),
              R"({"error":"resource id )" + c.args["rid"].dump() + R"( is invalid"})")
        << c.cmd << c.args;
  }

  // Handles held by a window's page are closed when the window goes; another window's stay.
  std::vector<std::shared_ptr<shell::Window>> windows;
  for (const char* label : {"reader", "keeper"}) {
    shell::WindowConfig config;
    config.label = label;
    auto window = h.app().create_window(config);
    ASSERT_TRUE(window.ok()) << window.error();
    windows.push_back(*window);
  }
  const fs::path b = in / "b.txt";
  write(b, "beta");
  auto open_from = [&](const char* window) {
    auto reply = h.send("plugin:fs|open", {{"path", b.string()}}, window).get();
    EXPECT_TRUE(json::parse(reply).contains("ok")) << reply;
  };
  for (int i = 0; i < 20; ++i) open_from("reader");
  open_from("keeper");
  EXPECT_EQ(descriptors_on(b), 21u);
  (void)windows[0]->destroy();
  // The window's end reaches the application on its main loop: run it until then.
  h.app().backend().post([&] { h.app().exit(0); });
  ASSERT_EQ(h.app().run(), 0);
  // The descriptors closed with the entries, whatever copies of the handles pool threads hold.
  EXPECT_EQ(descriptors_on(b), 1u);
}

TEST_F(FsHandles, AReadReturnsAtMost64MiB) {
  { std::ofstream f(in / "big.bin", std::ios::binary); }
  fs::resize_file(in / "big.bin", plugins::fs_detail::kMaxReadBytes + 5);
  const json rid = open(in / "big.bin");
  const auto first =
      h.call_bytes("plugin:fs|read", {{"rid", rid}, {"len", std::uint64_t{1} << 32}});
  // 64 MiB of zeros, then the count 0x04000000 little-endian.
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, read_reply(std::string(plugins::fs_detail::kMaxReadBytes, '\0')));
  EXPECT_EQ(h.call_bytes("plugin:fs|read", {{"rid", rid}, {"len", 100}}),
            read_reply(std::string(5, '\0')));
}

TEST_F(FsHandles, LinesComeOneByOneWhateverTheirEndsAndBytes) {
  const struct {
    std::string content;
    std::vector<std::string> replies;
  } cases[] = {
      {"one\ntwo\n", {R"(["one",false])", R"(["two",false])", "[null,true]"}},
      {"one\r\ntwo", {R"(["one",false])", R"(["two",false])", "[null,true]"}},
      {"\n\r\n", {R"(["",false])", R"(["",false])", "[null,true]"}},
      {"", {"[null,true]", "[null,true]"}},
      {"a\xff"
       "b\nc\xc3",
       {"[\"a\xEF\xBF\xBD"
        "b\",false]",
        "[\"c\xEF\xBF\xBD\",false]", "[null,true]"}},
      // A line across the reader's chunks.
      {std::string(100000, 'x') + "\ny",
       {"[\"" + std::string(100000, 'x') + "\",false]", R"(["y",false])", "[null,true]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 20));
    write(in / "lines.txt", c.content);
    const json rid = open(in / "lines.txt", json::object(), "plugin:fs|read_text_file_lines");
    for (const auto& reply : c.replies)
      EXPECT_EQ(h.call_text("plugin:fs|read_text_file_lines_next", {{"rid", rid}}),
                "{\"ok\":" + reply + "}");
  }
}

// A line's reply [line,false] is measured as written against the cap of 64 MiB (a NUL byte is
// six bytes written): one at the cap comes, one past it is refused and stays refused, neither
// held up nor lost. The NUL bytes are holes of a sparse file.
TEST_F(FsHandles, ALineReplyIsMeasuredAsWrittenAgainstTheCap) {
  // 11184809 NUL bytes are 67108854 bytes written: with the quotes and the array, 67108864.
  constexpr std::uint64_t kNuls = 11184809;
  const std::uint64_t second = 6, third = second + kNuls + 1, fourth = third + 6;
  testing::write_sparse(in / "lines.txt", fourth + kNuls + 2,
                        {{0, "short\n"}, {third - 1, "\nafter\n"}, {fourth + kNuls, "x\n"}});
  std::string at_cap = R"({"ok":[")";
  at_cap.reserve(at_cap.size() + kNuls * 6 + 9);
  for (std::uint64_t i = 0; i < kNuls; ++i) at_cap += "\\u0000";
  at_cap += "\",false]}";
  const std::string past_cap =
      R"({"error":"line is 67108865 bytes as written, more than the 67108864 bytes a reply holds"})";
  const json rid = open(in / "lines.txt", json::object(), "plugin:fs|read_text_file_lines");
  const std::string replies[] = {R"({"ok":["short",false]})", at_cap, R"({"ok":["after",false]})",
                                 past_cap, past_cap};
  for (const auto& reply : replies) {
    EXPECT_TRUE(testing::same_text(
        h.call_text("plugin:fs|read_text_file_lines_next", {{"rid", rid}}), reply));
  }
}

}  // namespace
}  // namespace zephyn
