// zephyn-headless against the fake backend: the file manager over rows seeded into the signed-in
// user's database, both Markdown commands from a staged resource directory, and a directory
// scan with its events. Replies and payloads are checked as the page receives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/text.h"
#include "support/fake_backend.h"
#include "support/file_tree.h"
#include "support/headless_program.h"
#include "support/message_lists.h"
#include "support/seed_messages.h"

namespace zephyn::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets its own program folder and fake backend. The backend answers the password sign-in
// for user u1 and serves an empty message list, so the program can sign in without a real server.
class HeadlessFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    program_.write("resources/configuration/base.yaml", "active_config: test\n");
    // Basic auth comes through the environment here rather than the settings file. TZ is UTC so
    // the millisecond timestamps below fall on the dates and clock times that the expected replies
    // spell out.
    program_.env()["ZEPHYN_IM_BASIC_AUTH"] = "id:secret";
    program_.env()["TZ"] = "UTC";
    backend_.on("POST", "/oauth/anyTenant/login", login_reply("u1"));
    serve_message_list(backend_, json::array());
  }
  // Stops the fake backend once the test body, and with it the program's client, is done.
  void TearDown() override { backend_.stop(); }

  // The test settings carry the fake backend's base URL and are written just before each start.
  // start_ready returns once the program reports its state ready.
  std::unique_ptr<HeadlessClient> start() {
    program_.write("resources/configuration/test.yaml", test_settings(backend_.base_url()));
    return program_.start_ready();
  }

  HeadlessProgram program_{"zephyn-files-headless"};
  // Initialised from program_, which is declared first and so is built first. Declaring root_
  // above program_ would read a member that is not yet constructed.
  const fs::path root_ = program_.root();
  FakeBackend backend_;
};

TEST_F(HeadlessFiles, QueryFilesOverSeededRows) {
  auto app = start();
  sign_in(*app);
  // Rows are seeded after sign-in, into the database file named for u1. 1'577'836'800'000 ms is
  // 2020-01-01 00:00:00 UTC. m1 at 1'577'880'000'000 is 43'200 s later, so 12:00:00, and m3 comes
  // one second after m1.
  seed_messages(
      root_ / "data/com.zephyn.pc/db_u1.sqlite", "u1",
      {{"m1", "u2", "Bo", "r1", 1'577'880'000'000, 4,
        R"({"fileName":"plan.pdf","fileSize":"2048","url":"https://f/plan.pdf"})", std::nullopt},
       {"m2", "u3", std::nullopt, "r2", 1'577'836'800'000, 6,
        R"({"url":"https://f/v/clip.mp4?t=1"})", "/thumbs/clip.jpg"},
       {"m3", "u2", "Bo", "r1", 1'577'880'001'000, 1, R"({"content":"hi"})", std::nullopt}});

  // With pageSize 2, the reply puts m1 (12:00) before m2 (00:00) under one date, leaves m3 out and
  // still reports hasMore true. The raw reply text is searched, so key order and the formatted
  // display date are checked exactly as the page gets them.
  const std::string reply = app->invoke_raw(
      "query_files",
      json{{"param", {{"navigationType", "myFiles"}, {"page", 1}, {"pageSize", 2}}}});
  // m2's content has no fileName or fileSize. Its name comes from the URL's last path segment
  // without the query ("clip.mp4"), and its size is 0. Its missing sender name is replaced by a
  // fixed placeholder. userList holds each sender once.
  EXPECT_NE(
      reply.find(
          R"("ok":{"timeGroupedFiles":[{"date":"2020-01-01","displayDate":"2020年01月01日","files":[)"
          R"({"id":"m1","fileName":"plan.pdf","fileSize":2048,"fileType":"file","uploadTime":"2020-01-01 12:00:00",)"
          R"("sender":{"id":"u2","name":"Bo","avatar":"/avatars/default.jpg","isOnline":null},)"
          R"("downloadUrl":"https://f/plan.pdf","isDownloaded":false,"status":"completed","thumbnailUrl":null},)"
          R"({"id":"m2","fileName":"clip.mp4","fileSize":0,"fileType":"video","uploadTime":"2020-01-01 00:00:00",)"
          R"("sender":{"id":"u3","name":"未知用户","avatar":"/avatars/default.jpg","isOnline":null},)"
          R"("downloadUrl":"https://f/v/clip.mp4?t=1","isDownloaded":false,"status":"completed",)"
          R"("thumbnailUrl":"/thumbs/clip.jpg"}]}],"userList":[)"
          R"({"id":"u2","name":"Bo","avatar":"/avatars/default.jpg","isOnline":null},)"
          R"({"id":"u3","name":"未知用户","avatar":"/avatars/default.jpg","isOnline":null}],)"
          R"("hasMore":true,"currentPage":1})"),
      std::string::npos)
      << reply;

  // An unknown navigation type is answered with an error text, not an empty result.
  auto wrong = app->invoke(
      "query_files", json{{"param", {{"navigationType", "x"}, {"page", 1}, {"pageSize", 2}}}});
  EXPECT_EQ(wrong["error"], "不支持的导航类型");
  // Only the first navigation item is pinned: myFiles, marked active.
  auto nav = app->invoke_raw("get_navigation_items");
  EXPECT_NE(nav.find(R"("ok":[{"key":"myFiles","label":"我的文件","icon":"file","active":true},)"),
            std::string::npos)
      << nav;
}

TEST_F(HeadlessFiles, MarkdownFromTheResourceDirectory) {
  // The Markdown files are staged under resources/docs before start. The commands take paths
  // relative to the resources folder.
  const fs::path docs = root_ / "resources/docs";
  fs::create_directories(docs / "img");
  std::ofstream(docs / "img/dot.png", std::ios::binary) << "PNG";
  std::ofstream(docs / "guide-files-test.md") << "# Guide {#top}\n\n![dot](img/dot.png)\n";
  std::ofstream(docs / "README.en.md") << "*readme*\n";
  auto app = start();

  // The image's relative path is resolved against the Markdown file's folder and its bytes are
  // inlined as a base64 data URL. So the expected src is built from the same three bytes written
  // to img/dot.png.
  const std::string inlined = "data:image/png;base64," + text::base64_encode("PNG");
  auto guide = app->invoke("parse_markdown", json{{"filePath", "docs/guide-files-test.md"}});
  // The {#top} attribute becomes the heading's id and is dropped from the heading text.
  EXPECT_EQ(guide["ok"],
            "<h1 id=\"top\">Guide</h1>\n<p><img src=\"" + inlined + "\" alt=\"dot\" /></p>\n")
      << guide.dump();
  // The en-US language selects README.en.md, and its emphasis renders as <em>.
  auto readme = app->invoke("get_readme_html", json{{"language", "en-US"}});
  EXPECT_EQ(readme["ok"], "<p><em>readme</em></p>\n") << readme.dump();
  // An absolute path outside the resource directory is refused, and the refused path is quoted in
  // the message.
  auto outside = app->invoke("parse_markdown", json{{"filePath", "/etc/passwd"}});
  EXPECT_EQ(outside["error"], "拒绝访问越界文件路径: /etc/passwd") << outside.dump();
  // Without filePath the argument decoding fails before any file is touched. The error names both
  // the key and the command.
  auto missing = app->invoke("parse_markdown", json::object());
  EXPECT_EQ(missing["error"],
            "invalid args `filePath` for command `parse_markdown`: command parse_markdown "
            "missing required key filePath");
}

TEST_F(HeadlessFiles, DirectoryScanWithItsEvents) {
  const fs::path tree = root_ / "tree";
  // make_tree returns the byte total of the tree it built. The completion event below hard-codes
  // 150 processed files, so the arguments here and that count must change together.
  const auto totals = make_tree(tree, {3, 50, 7});
  auto app = start();

  // total_size must equal make_tree's byte count. On failure the program's log is printed as well.
  const std::string reply = app->invoke_raw("get_directory_usage_info_with_progress",
                                            json{{"directoryPath", tree.string()}});
  EXPECT_NE(reply.find(R"("ok":{"path":")" + tree.string() + R"(","total_size":)" +
                       std::to_string(totals.bytes) + R"(,"disk_mount_point":")"),
            std::string::npos)
      << reply << app->error_output();

  // Events are taken from the raw output lines, so their payload text, key order included, is
  // compared as written.
  std::vector<std::string> events;
  for (const auto& line : app->raw_lines()) {
    if (line.find("\"directory-scan-") != std::string::npos) events.push_back(line);
  }
  // At least the counting announcement, some progress and the completion must have been written.
  ASSERT_GE(events.size(), 3u);
  // The first event is the counting phase, with nothing processed yet.
  EXPECT_NE(events.front().find(
                R"({"current_path":"正在统计文件数量...","files_processed":0,"total_size":0,)"),
            std::string::npos)
      << events.front();
  EXPECT_NE(events.back().find(R"("directory-scan-complete")"), std::string::npos);
  EXPECT_NE(events.back().find(R"({"current_path":"扫描完成","files_processed":150,"total_size":)" +
                               std::to_string(totals.bytes) + R"(,"elapsed_time":)"),
            std::string::npos)
      << events.back();

  // With no scan running, a stop request still succeeds with null.
  auto stop = app->invoke("cancel_directory_scan");
  EXPECT_TRUE(stop.contains("ok") && stop["ok"].is_null()) << stop.dump();
  // A path that does not exist is refused with an error rather than answered with a zero size.
  auto not_dir = app->invoke("get_directory_usage_info_with_progress",
                             json{{"directoryPath", (root_ / "missing").string()}});
  EXPECT_EQ(not_dir["error"], "目录不存在");
}

// Twenty scans of the whole file system at once: two walk while the others wait their turn, and
// a file description asked for meanwhile is answered before any scan ends. One stop request
// then ends every scan, the waiting ones included.
TEST_F(HeadlessFiles, TwentyScansOfTheRootLeaveTheOtherFileCommandsFree) {
  auto app = start();
  constexpr int kScans = 20;
  // The ids start far above the ones invoke hands out from 1 upward. This keeps any of the twenty
  // replies from being taken for the reply to a later invoke.
  constexpr std::int64_t kFirstId = 100000;
  // send does not wait for a reply, so all twenty requests are queued before anything else is
  // asked.
  for (int i = 0; i < kScans; ++i) {
    app->send(json{{"id", kFirstId + i},
                   {"cmd", "get_directory_usage_info_with_progress"},
                   {"args", {{"directoryPath", "/"}}},
                   {"window", "login"},
                   {"origin", "local"}});
  }
  // Both walking scans have announced their start before the description is asked for: on a
  // loaded machine the second may otherwise start only after the stop.
  auto starts = [](const json& l) {
    return l.contains("event") && l["event"] == "directory-scan-progress" &&
           l["payload"]["current_path"] == "正在统计文件数量...";
  };
  ASSERT_TRUE(app->wait_for(starts));
  const auto lines = app->lines();
  const auto first_start = std::find_if(lines.begin(), lines.end(), starts) - lines.begin();
  // The second wait starts its search one line after the first start event. It therefore returns
  // only on a second start announcement, which proves two scans are walking.
  ASSERT_TRUE(app->wait_for(starts, static_cast<std::size_t>(first_start) + 1));
  const fs::path file = root_ / "note.txt";
  // The file is made only after both scans are walking, and its description must come back while
  // they still run.
  std::ofstream(file) << "hello";
  auto meta = app->invoke("get_files_meta", json{{"filesPath", {file.string()}}});
  ASSERT_TRUE(meta.contains("ok")) << meta.dump();
  EXPECT_EQ(meta["ok"][0]["exists"], true) << meta.dump();

  auto stop = app->invoke("cancel_directory_scan");
  EXPECT_TRUE(stop.contains("ok")) << stop.dump();
  // Each of the twenty ids is awaited in turn. The queued scans that never walked must also end
  // with the cancellation error.
  for (int i = 0; i < kScans; ++i) {
    auto reply =
        app->wait_for([&](const json& l) { return l.contains("id") && l["id"] == kFirstId + i; });
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ((*reply)["error"], "扫描已取消") << reply->dump();
  }

  // Up to the description's reply no scan had ended, and never were more than two walking:
  // each scan announces its start, and ends with its cancelled event.
  int walking = 0, most = 0, ended_before_reply = 0;
  bool replied = false;
  // walking goes up at each start announcement and down at each cancelled or complete event, and
  // most keeps its peak. ended_before_reply counts the ends seen before the description's reply
  // line.
  for (const auto& line : app->lines()) {
    if (line.contains("id") && line["id"] == meta["id"]) replied = true;
    if (!line.contains("event")) continue;
    if (line["event"] == "directory-scan-progress" &&
        line["payload"]["current_path"] == "正在统计文件数量...") {
      most = std::max(most, ++walking);
    } else if (line["event"] == "directory-scan-cancelled" ||
               line["event"] == "directory-scan-complete") {
      --walking;
      if (!replied) ++ended_before_reply;
    }
  }
  EXPECT_EQ(ended_before_reply, 0);
  // A peak of exactly 2 shows that two scans did run at once and that no third one began while
  // they did.
  EXPECT_EQ(most, 2);
}

}  // namespace
}  // namespace zephyn::testing
