// Notifications, the clipboard and dialogs through zephyn-headless, driven as a desktop and a
// user would through the control requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "support/fake_backend.h"
#include "support/headless_program.h"

namespace zephyn::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Starts the headless program once per test with its own settings and temporary folder, and talks
// to it through a HeadlessClient. Replies are matched to requests by the id each request carries.
class PluginsHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    // A temporary folder of its own: the page may read the temporary folder, and the test's
    // root lies in the system's.
    program_.env()["TMPDIR"] = (program_.root() / "tmp").string();
    // The folder must exist before the program starts with TMPDIR pointing to it.
    fs::create_directories(program_.root() / "tmp");
    // Written before start_ready so the program finds them when it starts.
    program_.write_settings(kBaseSettings,
                            test_settings("http://127.0.0.1:9/api", kNoWebSocket, "test.sqlite"));
    app_ = program_.start_ready();
  }
  void TearDown() override { app_.reset(); }

  // The reply line of a module command, exactly as written.
  std::string call(const std::string& command, json args = json::object(),
                   const std::string& window = "login") {
    // Ids run c1, c2 and on, per test and in call order, which is why expected replies hard-code
    // them. send takes one from the same counter.
    const std::string id = "c" + std::to_string(++next_);
    app_->send({{"id", id}, {"cmd", command}, {"args", std::move(args)}, {"window", window}});
    return raw_reply(id);
  }
  // Sends a command whose reply comes later; the id to wait for it with.
  std::string send(const std::string& command, json args, const std::string& window = "login") {
    // Shares the counter with call, so ids stay unique and in order across both.
    const std::string id = "c" + std::to_string(++next_);
    app_->send({{"id", id}, {"cmd", command}, {"args", std::move(args)}, {"window", window}});
    return id;
  }
  // Waits for the line whose "id" matches; "no reply" stands in if none comes, so the comparison
  // fails with readable text.
  std::string raw_reply(const std::string& id) {
    return app_->wait_for_raw([&](const json& l) { return l.value("id", json()) == id; })
        .value_or("no reply");
  }
  json control(const std::string& name, json fields = json::object()) {
    return app_->control(name, std::move(fields));
  }

  HeadlessProgram program_{"zephyn-plugins-headless"};
  std::unique_ptr<HeadlessClient> app_;
  int next_ = 0;
};

TEST_F(PluginsHeadless, ANotificationIsRecordedAndItsClickReachesThePage) {
  ASSERT_EQ(call("plugin:notification|register_listener",
                 {{"event", "actionPerformed"}, {"handler", {{"__channel", 4}}}}),
            R"({"id":"c1","ok":1})");
  // The reply is ignored, but this call still uses id c2.
  call("plugin:notification|register_action_types",
       json::parse(R"({"types":[{"id":"m","actions":[{"id":"open","title":"Open"}]}]})"));
  ASSERT_EQ(call("plugin:notification|notify",
                 {{"options", {{"title", "Ann"}, {"body", "hi"}, {"actionTypeId", "m"}}}}),
            R"({"id":"c3","ok":null})");
  const std::string record =
      R"({"id":1,"title":"Ann","body":"hi","icon":null,"channelId":null,"actionTypeId":"m",)"
      R"("group":null,"silent":null,"extra":null})";
  // The driver's list of what was shown, exactly as the page sent it.
  EXPECT_EQ(control("notifications")["ok"], json::parse("[" + record + "]"));

  EXPECT_EQ(control("notification_action", {{"notification", 1}, {"action", "open"}})["ok"],
            nullptr);
  // A channel message arrives as its own line, carrying "channel" and "message" and no id.
  EXPECT_EQ(app_->wait_for_raw([](const json& l) { return l.contains("channel"); }),
            R"({"channel":4,"message":{"actionId":"open","notification":)" + record + "}}");
  // c4 follows c3: control requests do not use call ids. The click closed the notification, so
  // nothing is active.
  EXPECT_EQ(call("plugin:notification|get_active"), R"({"id":"c4","ok":[]})");
  EXPECT_EQ(control("notifications")["ok"][0]["closed"], true);
}

TEST_F(PluginsHeadless, TheClipboardIsSharedWithOtherProgramsThroughTheDriver) {
  // The clipboard starts empty, so reading text is refused.
  EXPECT_EQ(call("plugin:clipboard-manager|read_text"),
            R"({"error":"clipboard holds no text","id":"c1"})");
  // Writing HTML also sets plain text, with the tags stripped: "<b>bold</b> move" becomes "bold
  // move".
  call("plugin:clipboard-manager|write_html", {{"html", "<b>bold</b> move"}});
  EXPECT_EQ(control("clipboard")["ok"],
            json::parse(R"({"text":"bold move","html":"<b>bold</b> move","image":null})"));
  // Sets the clipboard as another program would; the page then reads that text.
  EXPECT_EQ(control("set_clipboard", {{"text", "from elsewhere ✓"}})["ok"], nullptr);
  EXPECT_EQ(call("plugin:clipboard-manager|read_text"), R"({"id":"c3","ok":"from elsewhere ✓"})");

  // A 1x1 PNG, as a file's bytes.
  const std::vector<int> png = {137, 80, 78,  71,  13,  10,  26, 10, 0,  0,  0,   13,  73, 72,
                                68,  82, 0,   0,   0,   1,   0,  0,  0,  1,  8,   6,   0,  0,
                                0,   31, 21,  196, 137, 0,   0,  0,  13, 73, 68,  65,  84, 120,
                                218, 99, 248, 207, 192, 240, 31, 0,  5,  0,  1,   255, 86, 199,
                                47,  13, 0,   0,   0,   0,   73, 69, 78, 68, 174, 66,  96, 130};
  // The image goes as a JSON array of byte values.
  ASSERT_EQ(call("plugin:clipboard-manager|write_image", {{"image", png}}),
            R"({"id":"c4","ok":null})");
  // The driver reports only the image's size.
  EXPECT_EQ(control("clipboard")["ok"]["image"], json::parse(R"({"width":1,"height":1})"));
  // read_image answers with a resource id rather than the pixels.
  const json rid = json::parse(call("plugin:clipboard-manager|read_image"))["ok"];
  ASSERT_TRUE(rid.is_number()) << rid;
  // The image module reads that resource's size.
  EXPECT_EQ(call("plugin:image|size", {{"rid", rid}}),
            R"({"id":"c6","ok":{"width":1,"height":1}})");
  // clear empties text, HTML and image together.
  EXPECT_EQ(call("plugin:clipboard-manager|clear"), R"({"id":"c7","ok":null})");
  EXPECT_EQ(control("clipboard")["ok"], json::parse(R"({"text":null,"html":null,"image":null})"));
}

TEST_F(PluginsHeadless, DialogsAreAnsweredByTheDriverAndByTheirWindowClosing) {
  const fs::path picked = program_.root() / "picked" / "notes.txt";
  fs::create_directories(picked.parent_path());
  std::ofstream(picked) << "my notes";
  // A file outside the folders the page may read is refused until a dialog picks it.
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", picked.string()}}),
            (json{{"error", "forbidden path: " + picked.string()}, {"id", "c1"}}.dump()));

  // Sent without waiting, because the reply comes only when the dialog is answered.
  const std::string open =
      send("plugin:dialog|open",
           {{"options", {{"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}}}});
  // Requests are handled in order: the dialog is open once the next request is answered.
  const json listed = control("dialogs")["ok"];
  // Exactly one dialog is open, listed with its window, its kind and the options as sent.
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0],
            json::parse(R"({"id":1,"window":"login","kind":"open",)"
                        R"("options":{"filters":[{"extensions":["txt"],"name":"Text"}]}})"));
  // Answers as the user would. The open call's reply is the single picked path, as a string.
  EXPECT_EQ(control("answer_dialog", {{"dialog", 1}, {"paths", {picked.string()}}})["ok"], nullptr);
  EXPECT_EQ(raw_reply(open), (json{{"id", open}, {"ok", picked.string()}}.dump()));
  // After the pick, the same read succeeds and returns the file's text.
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", picked.string()}}),
            R"({"id":"c3","ok":"my notes"})");

  // A window closed under its dialog answers it as the user closing the dialog would.
  control("create_window", {{"options", {{"label", "home"}, {"url", "/"}, {"visible", true}}}});
  // A message dialog in the new window "home"; this send uses c4.
  const std::string ask =
      send("plugin:dialog|message", {{"message", "Leave?"}, {"buttons", "YesNo"}}, "home");
  // A second dialog in the same window is refused at once.
  EXPECT_EQ(call("plugin:dialog|open", json::object(), "home"),
            R"({"error":"a dialog is already open in this window","id":"c5"})");
  EXPECT_EQ(control("close_window", {{"window", "home"}})["ok"], true);
  // Closing the window answers the Yes/No question with "No".
  EXPECT_EQ(raw_reply(ask), (json{{"id", ask}, {"ok", "No"}}.dump()));
  // The list of open dialogs is empty again after the window closes.
  EXPECT_EQ(control("dialogs")["ok"], json::array());
}

// Bytes come as one Base64 text, whole: a file read whole, and read through a handle (the
// bytes, then their count as eight bytes least significant first).
TEST_F(PluginsHeadless, FileBytesComeWholeAsOneBase64Text) {
  // Every byte value 0 to 255, once each.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // 1 MiB of varying bytes, with "odd" appended for a total of 1048579.
  std::string big(std::size_t{1} << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  big += "odd";
  // Appends n as eight bytes, least significant first; n = 3 gives bytes 3,0,0,0,0,0,0,0.
  auto with_count = [](std::string bytes, std::uint64_t n) {
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>(n >> (8 * i));
    return bytes;
  };
  // Byte replies carry "bytes" in place of "ok".
  auto bytes_line = [](const std::string& id, const std::string& bytes) {
    return R"({"id":")" + id + R"(","bytes":")" + text::base64_encode(bytes) + R"("})";
  };
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"empty", ""}, {"one", "\x80"}, {"every-byte", all}, {"big", big}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = program_.root() / "tmp" / c.name;
    std::ofstream(file, std::ios::binary) << c.bytes;
    // A whole-file read returns all the bytes on one line.
    const std::string whole = send("plugin:fs|read_file", {{"path", file.string()}});
    EXPECT_EQ(raw_reply(whole), bytes_line(whole, c.bytes));
    const json rid = json::parse(call("plugin:fs|open", {{"path", file.string()}}))["ok"];
    ASSERT_TRUE(rid.is_number()) << rid;
    // len exceeds every file's size, so one read returns the whole file followed by its count.
    const std::string read = send("plugin:fs|read", {{"rid", rid}, {"len", big.size() + 10}});
    EXPECT_EQ(raw_reply(read), bytes_line(read, with_count(c.bytes, c.bytes.size())));
    // Reading at the end gives no bytes and a count of 0, so eight zero bytes.
    const std::string after = send("plugin:fs|read", {{"rid", rid}, {"len", 4}});
    EXPECT_EQ(raw_reply(after), bytes_line(after, with_count("", 0)));
    // Closes the handle before the next case opens a new one.
    call("plugin:resources|close", {{"rid", rid}});
  }
}

// A page's own request over TLS, trusted through the environment as a desktop's would be.
class PluginsHeadlessFetch : public PluginsHeadless {
 protected:
  void SetUp() override {
    // Set before the base SetUp starts the program, so the started program sees it.
    program_.env()["CURL_CA_BUNDLE"] = web_.ca_file()->string();
    PluginsHeadless::SetUp();
  }
  FakeBackend web_{FakeBackend::Options{.tls = true}};
};

TEST_F(PluginsHeadlessFetch, APageFetchesThroughTheProgram) {
  web_.on("GET", "/preview", ScriptedReply::text("<title>t</title>", 200, "text/html"));
  const std::string url = web_.base_url() + "/preview";
  // fetch only prepares the request; its reply is the request's resource id, 1.
  EXPECT_EQ(call("plugin:http|fetch",
                 {{"clientConfig",
                   {{"method", "GET"},
                    {"url", url},
                    {"headers", json::array({json::array({"Accept", "text/html"})})}}}}),
            R"({"id":"c1","ok":1})");
  // Sending gives the response with a new resource id, 2. Content-Length 16 is the length of
  // "<title>t</title>".
  EXPECT_EQ(call("plugin:http|fetch_send", {{"rid", 1}}),
            R"({"id":"c2","ok":{"status":200,"statusText":"OK","url":")" + url +
                R"(","headers":[["Content-Type","text/html"],["Content-Length","16"]],"rid":2}})");
  // The bytes may be handed over before the end of the transfer is known: then the end flag
  // comes alone with the next read. Either way the body is whole, and a read after its end is
  // refused.
  auto bytes_line = [](const std::string& id, const std::string& bytes) {
    return R"({"id":")" + id + R"(","bytes":")" + text::base64_encode(bytes) + R"("})";
  };
  const std::string body = "<title>t</title>";
  const std::string first = send("plugin:http|fetch_read_body", {{"rid", 2}});
  const std::string first_reply = raw_reply(first);
  // The last byte of each reply is the end flag: 1 when the body is finished, 0 when more may
  // follow.
  if (first_reply != bytes_line(first, body + '\1')) {
    EXPECT_EQ(first_reply, bytes_line(first, body + '\0'));
    const std::string end = send("plugin:http|fetch_read_body", {{"rid", 2}});
    EXPECT_EQ(raw_reply(end), bytes_line(end, "\1"));
  }
  // Once the body has ended, resource 2 is gone.
  const std::string after = send("plugin:http|fetch_read_body", {{"rid", 2}});
  EXPECT_EQ(raw_reply(after), R"({"error":"resource id 2 is invalid","id":")" + after + R"("})");
  ASSERT_EQ(web_.requests().size(), 1u);
  EXPECT_EQ(web_.requests()[0].header("Accept"), "text/html");
  // A hop the scope refuses, and a send cancelled while it waits.
  const std::string refused =
      send("plugin:http|fetch", {{"clientConfig", {{"url", "ftp://host/x"}}}});
  // A URL outside the configured scope is refused when the request is prepared.
  EXPECT_EQ(raw_reply(refused),
            R"({"error":"url not allowed on the configured scope: ftp://host/x","id":")" + refused +
                R"("})");
  // The server takes this request and never answers it.
  web_.on("GET", "/slow", ScriptedReply::stall());
  // The reply is ignored; this request's resource id is 3.
  call("plugin:http|fetch", {{"clientConfig", {{"url", web_.base_url() + "/slow"}}}});
  const std::string sent = send("plugin:http|fetch_send", {{"rid", 3}});
  // Waits until the server has seen the second request, so the cancel reaches a send that is
  // already in flight.
  ASSERT_TRUE(web_.wait_for_requests(2));
  const std::string cancel = send("plugin:http|fetch_cancel", {{"rid", 3}});
  EXPECT_EQ(raw_reply(cancel), R"({"id":")" + cancel + R"(","ok":null})");
  // The waiting send then fails with "request cancelled".
  EXPECT_EQ(raw_reply(sent), R"({"error":"request cancelled","id":")" + sent + R"("})");
}

}  // namespace
}  // namespace zephyn::testing
