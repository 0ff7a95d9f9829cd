// Both uploads and the file metadata through zephyn-headless, with the loopback peers'
// certificates trusted through CURL_CA_BUNDLE: replies and channel messages as written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "base/text.h"
#include "support/fake_backend.h"
#include "support/headless_program.h"
#include "support/put_sink.h"

namespace zephyn::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class UploadHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are written before the program is started below, so they are in place when it
    // reads them.
    program_.write_settings(kBaseSettings, test_settings("http://127.0.0.1:9"));
    // The tests write their inputs straight into this directory with std::ofstream, which fails
    // without an error if the directory is missing, so it must exist before any test body runs.
    fs::create_directories(cache_);
    // One bundle that trusts both peers.
    std::ofstream bundle(root_ / "ca.pem");
    // Both certificate files are appended into one bundle, so a single CURL_CA_BUNDLE value lets
    // the program trust the PUT sink and the scripted peer.
    for (const auto& pem : {sink_.ca_file(), *peer_.ca_file()}) {
      std::ifstream in(pem);
      bundle << in.rdbuf();
    }
    // The bundle is closed, which flushes it, before the program starts; otherwise the program
    // could read an incomplete file.
    bundle.close();
    app_ = program_.start_ready({{"CURL_CA_BUNDLE", (root_ / "ca.pem").string()}});
  }
  void TearDown() override { app_.reset(); }

  // Returns the raw lines posted on one channel, in the order the client holds them. The prefix
  // ends in a comma, so channel 5 does not also match lines for channel 50; the match also needs
  // "channel" to be the line's first key.
  std::vector<std::string> channel_lines(int channel) const {
    std::vector<std::string> out;
    const std::string prefix = "{\"channel\":" + std::to_string(channel) + ",";
    for (auto& l : app_->raw_lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  // A reply line without its "id" member, which the protocol puts first or last.
  static std::string reply_of(std::string line) {
    // A line with no "id" member comes back unchanged. The id value must not contain a comma or a
    // closing brace, because the id's end is found by the first of those characters.
    const auto at = line.find("\"id\":");
    if (at == std::string::npos) return line;
    auto end = line.find_first_of(",}", at);
    // For id first, {"id":"a","ok":null} loses everything from the id through its comma, leaving
    // {"ok":null}.
    if (line[end] == ',') {
      line.erase(at, end + 1 - at);
    } else {
      // For id last, {"ok":null,"id":"a"} loses the comma before the id through the end of its
      // value, and the closing brace is kept.
      line.erase(at - 1, end - at + 1);  // the comma before it
    }
    return line;
  }

  PutSink sink_;
  FakeBackend peer_{FakeBackend::Options{true}};
  HeadlessProgram program_{"zephyn-upload-headless"};
  // These members are initialised from program_, so they must stay declared after it.
  const fs::path root_ = program_.root();
  const fs::path cache_ = root_ / "cache/com.zephyn.pc";
  std::unique_ptr<HeadlessClient> app_;
};

TEST_F(UploadHeadless, PutSendsTheFileAndPostsProgress) {
  // The file is 5 MiB, which is more than one 4 MiB step, so the upload posts two progress
  // messages.
  const std::string bytes(5 * 1024 * 1024, 'z');
  std::ofstream(cache_ / "up.bin", std::ios::binary) << bytes;
  const std::string reply =
      app_->invoke_raw("upload_file_put", {{"url", sink_.base_url() + "/b/up.bin"},
                                           {"path", "up.bin"},
                                           {"baseDir", "AppCache"},
                                           {"headers", {{"x-amz-acl", "private"}}},
                                           {"onProgress", {{"__channel", 5}}}});
  EXPECT_EQ(reply_of(reply), R"({"ok":null})");
  ASSERT_EQ(sink_.uploads().size(), 1u);
  // The sink hashes the body it received, so this checks that every byte arrived, not only the
  // length.
  EXPECT_EQ(sink_.uploads()[0].sha256, text::sha256_hex(bytes));
  EXPECT_EQ(sink_.uploads()[0].header("x-amz-acl"), "private");
  // One message after the first 4194304 bytes and one at 5242880, both giving the same total.
  EXPECT_EQ(channel_lines(5),
            (std::vector<std::string>{
                R"({"channel":5,"message":{"progressTotal":4194304,"total":5242880}})",
                R"({"channel":5,"message":{"progressTotal":5242880,"total":5242880}})"}));

  // A path without a baseDir is refused with this error; the test expects this even though no file
  // exists at "../x".
  EXPECT_EQ(reply_of(app_->invoke_raw(
                "upload_file_put",
                {{"url", sink_.base_url()}, {"path", "../x"}, {"onProgress", {{"__channel", 6}}}})),
            R"({"error":"baseDir (AppCache/AppData) is required for upload"})");
}

// An error reply with a body of many megabytes: the reply names the status and the first
// 64 KiB of the body, and says that the rest was cut.
TEST_F(UploadHeadless, AnErrorBodyIsCutAt64KiB) {
  std::ofstream(cache_ / "a.txt") << "abc";
  // The error body is 32 << 20 = 33554432 bytes, so the 65536-byte cut clearly applies.
  sink_.enqueue(SinkReply::text(500, std::string(std::size_t{32} << 20, 'e'), "text/plain"));
  auto reply = app_->invoke("upload_file_put", {{"url", sink_.base_url() + "/b/a.txt"},
                                                {"path", "a.txt"},
                                                {"baseDir", "AppCache"},
                                                {"onProgress", {{"__channel", 3}}}});
  ASSERT_TRUE(reply.contains("error")) << reply.dump().substr(0, 200);
  EXPECT_EQ(reply["error"], "Upload failed with status 500 Internal Server Error: " +
                                std::string(65536, 'e') + " [error body cut at 65536 bytes]");
}

// Twelve uploads at once to a peer that takes none of them: eight run, each posting its
// progress, and four wait without a thread or a connection; they run (and fail, the peer
// being gone) once the first eight have ended.
TEST_F(UploadHeadless, AtMostEightUploadsRunAtOnce) {
  std::ofstream(cache_ / "big.bin", std::ios::binary) << std::string(std::size_t{8} << 20, 'b');
  // Every request to the sink stalls from now on, so no upload can finish while the sink is up.
  sink_.set_standing(SinkReply::stall());
  // The requests are sent without waiting for replies, so all twelve are pending at once. Id upN
  // posts on channel 100 + N.
  for (int i = 0; i < 12; ++i)
    app_->send({{"id", "up" + std::to_string(i)},
                {"cmd", "upload_file_put"},
                {"args",
                 {{"url", sink_.base_url() + "/b/" + std::to_string(i)},
                  {"path", "big.bin"},
                  {"baseDir", "AppCache"},
                  {"onProgress", {{"__channel", 100 + i}}}}}});
  // Collects the channels that have posted at least one progress message, so it tells which
  // uploads are actually running.
  auto with_progress = [&] {
    std::set<int> channels;
    for (const auto& l : app_->lines())
      if (l.contains("channel")) channels.insert(l["channel"].get<int>());
    return channels;
  };
  ASSERT_TRUE(sink_.wait_for_uploads(8));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The test polls until eight channels have posted, giving up after 30 seconds so a failure ends
  // the test instead of hanging it.
  while (with_progress().size() < 8 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  const std::set<int> running = with_progress();
  EXPECT_EQ(running.size(), 8u);
  // The sink saw exactly eight requests: the other four never opened a connection.
  EXPECT_EQ(sink_.uploads().size(), 8u);

  // The peer goes: the eight running end at once, and only then do the four others run.
  sink_.stop();
  // The replies are awaited in id order, but each wait matches its own id, so the order in which
  // replies arrive does not matter here.
  for (int i = 0; i < 12; ++i) {
    const std::string id = "up" + std::to_string(i);
    auto reply = app_->wait_for([&](const json& l) { return l.value("id", json()) == id; });
    ASSERT_TRUE(reply.has_value()) << id;
    EXPECT_TRUE(reply->contains("error")) << reply->dump();
  }
  std::vector<int> answered;
  for (const auto& l : app_->lines()) {
    const std::string id = l.value("id", json()).is_string() ? l["id"].get<std::string>() : "";
    // Maps id "up7" back to channel 107, keeping the order in which the replies were read.
    if (id.starts_with("up")) answered.push_back(100 + std::stoi(id.substr(2)));
  }
  ASSERT_EQ(answered.size(), 12u);
  // The first eight replies come from exactly the eight uploads that were running; the four that
  // waited answer after them.
  EXPECT_EQ(std::set<int>(answered.begin(), answered.begin() + 8), running);
}

TEST_F(UploadHeadless, ResumableUploadRepliesWithTheKey) {
  std::ofstream(cache_ / "note.txt") << "hello";
  // Each block request gets the context "c1", and the final request must then carry that context.
  peer_.on_prefix("POST", "/mkblk/", [](const RecordedRequest&) {
    return ScriptedReply::json({{"ctx", "c1"}});
  });
  peer_.on_prefix("POST", "/mkfile/",
                  [](const RecordedRequest&) { return ScriptedReply::json(json::object()); });
  // This command spells the directory "app_cache", not "AppCache" as in the PUT command.
  const std::string reply =
      app_->invoke_raw("qiniu_upload_resumable", {{"path", "note.txt"},
                                                  {"baseDir", "app_cache"},
                                                  {"token", "tok"},
                                                  {"domain", peer_.base_url() + "/"},
                                                  {"account", "acc"},
                                                  {"enableDeduplication", true},
                                                  {"onProgress", {{"__channel", 9}}}});
  // With deduplication on, the key is built from the account, the MD5 of the content and the
  // file's extension.
  EXPECT_EQ(reply_of(reply), "{\"ok\":\"chat/acc/" + text::md5_hex("hello") + ".txt\"}");
  EXPECT_EQ(channel_lines(9),
            (std::vector<std::string>{R"({"channel":9,"message":{"progressTotal":5,"total":5}})"}));
  ASSERT_EQ(peer_.requests().size(), 2u);
  // The 5-byte file fits in one block, and the block request's path carries its size.
  EXPECT_EQ(peer_.requests()[0].target, "/mkblk/5");
  EXPECT_EQ(peer_.requests()[1].body, "c1");
}

TEST_F(UploadHeadless, FilesMetaDescribesATemporaryTree) {
  std::ofstream(cache_ / "Report.PDF") << "x";
  const std::string file = (cache_ / "Report.PDF").string();
  const std::string reply = app_->invoke_raw(
      "get_files_meta", {{"filesPath", {file, (cache_ / "gone.zip").string(), "https://h/a.png"}}});
  // file_type keeps the extension's case ("PDF"), while the MIME type is still resolved. A URL is
  // named by its last path segment and reported as not existing.
  EXPECT_EQ(reply_of(reply),
            "{\"ok\":[{\"name\":\"Report.PDF\",\"path\":\"" + file +
                "\",\"file_type\":\"PDF\",\"mime_type\":\"application/pdf\",\"exists\":true},"
                "{\"name\":\"gone.zip\",\"path\":\"" +
                (cache_ / "gone.zip").string() +
                "\",\"file_type\":\"zip\",\"mime_type\":\"application/zip\",\"exists\":false},"
                "{\"name\":\"a.png\",\"path\":\"https://h/a.png\",\"file_type\":\"png\","
                "\"mime_type\":\"image/png\",\"exists\":false}]}");
}

}  // namespace
}  // namespace zephyn::testing
