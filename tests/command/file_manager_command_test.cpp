// The file manager over seeded rows: message bodies to file items, local dates to groups and
// labels, the four views, paging and the keyword, with replies checked as exact text.
#include "command/file_manager_command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "entity/src/row_reader.h"
#include "migration/src/lib.h"
#include "support/log_capture.h"
#include "support/seed_messages.h"
#include "support/temp_dir.h"

namespace zephyn::command {
namespace {

using repository::MessageRow;
using testing::SeedMessage;

// Sets TZ for the test and puts the old value back.
class TimeZone {
 public:
  // Copies any current TZ before overwriting it, then calls tzset so that later local-time
  // conversions use the new zone.
  explicit TimeZone(const char* tz) {
    // The pointer from getenv may not stay valid after setenv, so its text is copied into old_
    // first.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts the saved zone back, or removes TZ if none was set, and calls tzset again so the next
  // test's local times are not skewed by this one.
  ~TimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Stays empty when TZ was unset at construction, which tells the destructor to unset it rather
  // than restore it.
  std::optional<std::string> old_;
};

// Builds a message row with fixed ids, sender "Ann" and send time 0. Passing no type leaves
// message_type unset, and body and thumbnail go in unchanged.
MessageRow row(std::optional<int> type, std::optional<std::string> body,
               std::optional<std::string> thumbnail = std::nullopt) {
  MessageRow r;
  r.model.id = "m1";
  r.model.uid = "u9";
  r.model.nickname = "Ann";
  r.model.room_id = "r1";
  r.model.send_time = 0;
  // A nullopt type skips the assignment, so the "no type" case below gets a row whose type field
  // was never written.
  if (type) r.model.message_type = static_cast<std::uint8_t>(*type);
  r.model.body = std::move(body);
  r.model.login_uid = "me";
  r.thumbnail_path = std::move(thumbnail);
  return r;
}

// --- Items -----------------------------------------------------------------------------------

TEST(FileInfoTest, FullItemIsWrittenInDeclaredOrder) {
  // UTC pins the text: 1'700'000'000'123 ms gives 1'700'000'000 s, which is 2023-11-14 22:13:20,
  // and the 123 ms are dropped.
  TimeZone utc("UTC");
  auto r = row(4, R"({"fileName":"a.pdf","fileSize":12,"url":"https://x/a.pdf"})", "/t/a.jpg");
  r.model.send_time = 1'700'000'000'123;
  auto info = message_to_file_info(r);
  ASSERT_TRUE(info);
  // Comparing the whole encoding checks the key order, the default avatar, a null isOnline, a
  // false isDownloaded, and a thumbnailUrl taken from the stored path.
  EXPECT_EQ(json::encode(*info),
            R"({"id":"m1","fileName":"a.pdf","fileSize":12,"fileType":"file",)"
            R"("uploadTime":"2023-11-14 22:13:20","sender":{"id":"u9","name":"Ann",)"
            R"("avatar":"/avatars/default.jpg","isOnline":null},"downloadUrl":"https://x/a.pdf",)"
            R"("isDownloaded":false,"status":"completed","thumbnailUrl":"/t/a.jpg"})");
}

// Each case pairs a body with the name, size, download address and thumbnail it should yield. Type
// 4 is a file and type 6 a video.
TEST(FileInfoTest, NamesSizesAddressesAndThumbnailsFromTheBody) {
  struct Case {
    const char* name;
    int type;
    std::string body;
    std::optional<std::string> stored_thumbnail;
    std::string file_name;
    std::int64_t size;
    std::optional<std::string> download;
    std::optional<std::string> thumbnail;
  };
  // The expected values show the size rules. fileSize may be an integer or integral text with at
  // most one plus sign and surrounding Unicode blanks. Anything else falls back to size, where a
  // fraction gives 0. A value past the int64 range falls back when it is text but is capped when
  // it is a JSON number. A video with no name takes the last path segment of its url, without the
  // query.
  const std::vector<Case> cases = {
      {"video named by its address", 6, R"({"url":"https://cdn/v/clip.mp4?sig=1"})", std::nullopt,
       "clip.mp4", 0, "https://cdn/v/clip.mp4?sig=1", std::nullopt},
      {"video address without a slash", 6, R"({"url":"clip.mp4"})", std::nullopt, "clip.mp4", 0,
       "clip.mp4", std::nullopt},
      {"empty file name is a name", 4, R"({"fileName":"","fileSize":1})", std::nullopt, "", 1,
       std::nullopt, std::nullopt},
      {"size as text", 4, R"({"fileName":"a","fileSize":"1024"})", std::nullopt, "a", 1024,
       std::nullopt, std::nullopt},
      {"size as text between Unicode blanks", 4, "{\"fileName\":\"a\",\"fileSize\":\"\u3000 42 \"}",
       std::nullopt, "a", 42, std::nullopt, std::nullopt},
      {"size with a plus sign", 4, R"({"fileName":"a","fileSize":"+7"})", std::nullopt, "a", 7,
       std::nullopt, std::nullopt},
      {"two signs fall back to size", 4, R"({"fileName":"a","fileSize":"+-7","size":3})",
       std::nullopt, "a", 3, std::nullopt, std::nullopt},
      {"fraction falls back to size", 4, R"({"fileName":"a","fileSize":12.5,"size":"9"})",
       std::nullopt, "a", 9, std::nullopt, std::nullopt},
      {"fraction in size gives 0", 4, R"({"fileName":"a","size":3.5})", std::nullopt, "a", 0,
       std::nullopt, std::nullopt},
      {"text overflow falls back", 4,
       R"({"fileName":"a","fileSize":"9223372036854775808","size":5})", std::nullopt, "a", 5,
       std::nullopt, std::nullopt},
      {"negative size kept", 4, R"({"fileName":"a","fileSize":-5})", std::nullopt, "a", -5,
       std::nullopt, std::nullopt},
      {"huge size capped", 4, R"({"fileName":"a","fileSize":18446744073709551615})", std::nullopt,
       "a", std::numeric_limits<std::int64_t>::max(), std::nullopt, std::nullopt},
      {"no size at all", 4, R"({"fileName":"a"})", std::nullopt, "a", 0, std::nullopt,
       std::nullopt},
      {"download address fallback", 4, R"({"fileName":"a","downloadUrl":"https://d"})",
       std::nullopt, "a", 0, "https://d", std::nullopt},
      {"stored empty thumbnail wins", 6, R"({"fileName":"v","thumbnailUrl":"https://t"})", "", "v",
       0, std::nullopt, ""},
      {"body thumbnail", 6, R"({"fileName":"v","thumbnailUrl":"https://t"})", std::nullopt, "v", 0,
       std::nullopt, "https://t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stored thumbnail, even an empty one, takes the place of the body's thumbnailUrl.
    auto info = message_to_file_info(row(c.type, c.body, c.stored_thumbnail));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->file_name, c.file_name);
    EXPECT_EQ(info->file_size, c.size);
    // Only types 4 and 6 occur in the table, so every case that is not 4 expects "video".
    EXPECT_EQ(info->file_type, c.type == 4 ? "file" : "video");
    EXPECT_EQ(info->download_url, c.download);
    EXPECT_EQ(info->thumbnail_url, c.thumbnail);
  }
}

// Rows that give no item. Only a missing body and invalid JSON log anything, and each logs two
// Info lines. The other rejections are silent.
TEST(FileInfoTest, RowsThatAreNoFileItems) {
  struct Case {
    const char* name;
    std::optional<int> type;
    std::optional<std::string> body;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {"no body", 4, std::nullopt, {"消息体为空", "无法转换消息为文件信息"}},
      {"body not JSON",
       4,
       std::string("{oops"),
       {"消息体不是有效的 JSON 格式，跳过: ", "无法转换消息为文件信息"}},
      {"text message", 1, std::string(R"({"fileName":"a"})"), {}},
      {"no type", std::nullopt, std::string(R"({"fileName":"a"})"), {}},
      {"file without a name", 4, std::string(R"({"url":"https://x/a.pdf"})"), {}},
      {"name not a string", 4, std::string(R"({"fileName":5})"), {}},
      {"body is an array", 6, std::string(R"([{"fileName":"a"}])"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case keeps lines from earlier iterations out of the count.
    testing::LogCapture logs;
    EXPECT_FALSE(message_to_file_info(row(c.type, c.body)));
    const auto lines = logs.lines();
    // Checking the exact count also catches extra log lines, not just missing ones.
    ASSERT_EQ(lines.size(), c.logs.size());
    for (std::size_t i = 0; i < c.logs.size(); ++i) {
      EXPECT_EQ(lines[i].level, logging::Level::Info);
      // A substring search lets the line carry any prefix, as long as it contains "[target] "
      // followed by the expected message.
      EXPECT_NE(
          lines[i].text.find(std::string("[") + std::string(kFileManagerTarget) + "] " + c.logs[i]),
          std::string::npos)
          << lines[i].text;
    }
  }
}

// A missing nickname becomes the placeholder name, but an empty nickname is kept as an empty name.
TEST(FileInfoTest, SenderNameAndNickname) {
  auto r = row(4, R"({"fileName":"a"})");
  r.model.nickname.reset();
  EXPECT_EQ(message_to_file_info(r)->sender.name, "未知用户");
  r.model.nickname = "";
  EXPECT_EQ(message_to_file_info(r)->sender.name, "");
}

// --- Times -----------------------------------------------------------------------------------

TEST(UploadTimeTest, LocalTimeWithinTheFourDigitYears) {
  // The largest int64 appears below as an input that must not wrap into a valid date.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* tz;
    std::int64_t ms;
    const char* text;
  };
  // Milliseconds are cut toward zero before conversion: -999 becomes 0 s, while -1500 becomes -1
  // s, that is 23:59:59 the day before. In POSIX TZ syntax, IST-5:30 is 5:30 ahead of UTC and
  // NST+3:30 is 3:30 behind. A local year outside 1 to 9999 gives the placeholder text.
  const std::vector<Case> cases = {
      {"UTC", 0, "1970-01-01 00:00:00"},
      {"IST-5:30", 0, "1970-01-01 05:30:00"},
      {"UTC", -999, "1970-01-01 00:00:00"},  // truncated toward zero
      {"UTC", -1500, "1969-12-31 23:59:59"},
      {"NST+3:30", 1'000, "1969-12-31 20:30:01"},
      {"UTC", 253'402'300'799'000, "9999-12-31 23:59:59"},
      {"IST-5:30", 253'402'300'799'000, "未知时间"},  // year 10000 there
      {"UTC", -62'135'596'800'000, "0001-01-01 00:00:00"},
      {"NST+3:30", -62'135'596'800'000, "未知时间"},  // year 0 there
      {"UTC", -61'000'000'000'000, "0036-12-26 11:33:20"},
      {"UTC", kMax, "未知时间"},
      {"UTC", std::numeric_limits<std::int64_t>::min(), "未知时间"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.ms));
    // The zone is set inside the loop, so each case converts in its own zone and the old one comes
    // back at the end of the iteration.
    TimeZone tz(c.tz);
    EXPECT_EQ(format_upload_time(c.ms), c.text);
  }
}

// Sets only the id and upload time; every other field keeps its default.
FileInfo item(std::string id, std::string upload_time) {
  FileInfo f;
  f.id = std::move(id);
  f.upload_time = std::move(upload_time);
  return f;
}

// Renders each group as "date|label: ids" on one line, so the group order, the labels and the file
// order are all checked by one string comparison.
std::string groups_text(const std::vector<TimeGroupedFiles>& groups) {
  std::string out;
  for (const auto& g : groups) {
    out += g.date + "|" + g.display_date + ":";
    for (const auto& f : g.files) out += " " + f.id;
    out += "\n";
  }
  return out;
}

TEST(FileTimesTest, GroupsNewestDayFirstWithLabels) {
  TimeZone tz("IST-5:30");
  // 2024-03-10 02:00:00 local time: still the 9th in UTC, so the local date must decide.
  const std::int64_t now = 1'710'016'200'000;
  const std::vector<FileInfo> items = {
      item("a", "2024-03-10 09:00:05"), item("b", "未知时间"),
      item("c", "2024-03-10 18:30:00"), item("d", "2024-03-09 23:59:59"),
      item("e", "2024-01-02 00:00:00"), item("f", "2023-12-31 12:00:00"),
      item("g", "2024-03-11 00:00:00"), item("h", "2024-03-10 09:00:05"),
      item("i", "2024-02-30 10:00:00"), item("j", "0001-01-01 00:00:00"),
  };
  // The expected text shows groups from the newest date down. Within a day, later times come
  // first, and equal times keep their input order (a before h). "今天" and "昨天" follow the local
  // date of now. A date in now's year shows only month and day, yet the future date g shows the
  // full label. The invalid 2024-02-30 and the placeholder go to the unknown group at the end.
  EXPECT_EQ(groups_text(format_file_times(items, now)),
            "2024-03-11|2024年03月11日: g\n"
            "2024-03-10|今天: c a h\n"
            "2024-03-09|昨天: d\n"
            "2024-01-02|01月02日: e\n"
            "2023-12-31|2023年12月31日: f\n"
            "0001-01-01|0001年01月01日: j\n"
            "unknown|未知时间: b i\n");
  // No items give no groups at all.
  EXPECT_TRUE(format_file_times({}, now).empty());
}

// --- The query -------------------------------------------------------------------------------

class FileQueryTest : public ::testing::Test {
 protected:
  // Opens the database for login "me" in the temporary directory and applies the migrations before
  // storing the connection.
  FileQueryTest() {
    auto conn = configuration::connect_database(dir_, std::string("me"));
    EXPECT_TRUE(conn.ok());
    EXPECT_TRUE(migration::apply_pending_migrations(*conn).ok());
    db_.emplace(std::move(*conn));
  }
  // Closes the connection in the destructor body, before the temporary directory member is
  // destroyed.
  ~FileQueryTest() override { db_.reset(); }

  void seed(const std::vector<SeedMessage>& rows, const std::string& login = "me") {
    // Writes straight into the file for "me". Another login puts rows in the same file under that
    // login, which the queries must not return.
    testing::seed_messages(dir_ / "db_me.sqlite", login, rows);
  }

  // The body holds only fileName, and the name is pasted in without escaping, so it must not
  // contain quotes. The nickname is "N-" followed by the sender. The last field is the stored
  // thumbnail, left empty here.
  static SeedMessage file(std::string id, std::string sender, std::string room, std::int64_t t,
                          std::string name, int type = 4) {
    std::string nickname = "N-" + sender;
    return {std::move(id),
            std::move(sender),
            std::move(nickname),
            std::move(room),
            t,
            type,
            R"({"fileName":")" + name + R"("})",
            std::nullopt};
  }

  // Every query runs at the fixed kNow, so the labels "今天" and "昨天" do not depend on when the test
  // runs.
  AppResult<FileQueryResponse> query(FileQueryParam p) {
    return query_file_messages(*db_, "me", p, kNow);
  }
  // Defaults to page 1 with 20 rows per page.
  static FileQueryParam param(std::string view, std::uint32_t page = 1, std::uint32_t size = 20) {
    FileQueryParam p;
    p.navigation_type = std::move(view);
    p.page = page;
    p.page_size = size;
    return p;
  }
  // Flattens the groups in reply order, so comparisons also check the ordering.
  static std::vector<std::string> ids(const FileQueryResponse& r) {
    std::vector<std::string> out;
    for (const auto& g : r.time_grouped_files)
      for (const auto& f : g.files) out.push_back(f.id);
    return out;
  }

  static constexpr std::int64_t kNow = 1'710'072'000'000;  // 2024-03-10 12:00:00 UTC
  // Declared first, so UTC is set before the database is opened and restored only after everything
  // else is torn down. tmp_ comes before dir_ because dir_ is initialised from it.
  TimeZone utc_{"UTC"};
  testing::TempDir tmp_{"zephyn-files-test"};
  std::filesystem::path dir_ = tmp_.path();
  std::optional<configuration::DatabaseConnection> db_;
};

// Row 4 is a text message, so it is left out. Row 3 has no nickname and no send time, so it shows
// the placeholder name and 1970-01-01.
TEST_F(FileQueryTest, ReplyIsExactText) {
  seed({file("1", "u1", "r1", kNow - 3'600'000, "a.pdf"),
        file("2", "u2", "r1", kNow - 86'400'000, "b.mp4", 6),
        {"3", "u1", std::nullopt, "r2", std::nullopt, 4, R"({"fileName":"c"})", "/t/c.png"},
        file("4", "u3", "r1", kNow, "chat", 1)});
  auto r = query(param("myFiles"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // In userList, u1 appears unnamed: its rows run newest first, and the last one seen, row 3, has
  // no nickname.
  const std::string sender1 =
      R"({"id":"u1","name":"N-u1","avatar":"/avatars/default.jpg","isOnline":null})";
  const std::string sender1_unnamed =
      R"({"id":"u1","name":"未知用户","avatar":"/avatars/default.jpg","isOnline":null})";
  const std::string sender2 =
      R"({"id":"u2","name":"N-u2","avatar":"/avatars/default.jpg","isOnline":null})";
  EXPECT_EQ(
      json::encode(*r),
      R"({"timeGroupedFiles":[{"date":"2024-03-10","displayDate":"今天","files":[)"
      R"({"id":"1","fileName":"a.pdf","fileSize":0,"fileType":"file","uploadTime":"2024-03-10 11:00:00",)"
      R"("sender":)" +
          sender1 +
          R"(,"downloadUrl":null,"isDownloaded":false,"status":"completed","thumbnailUrl":null}]},)"
          R"({"date":"2024-03-09","displayDate":"昨天","files":[)"
          R"({"id":"2","fileName":"b.mp4","fileSize":0,"fileType":"video","uploadTime":"2024-03-09 12:00:00",)"
          R"("sender":)" +
          sender2 +
          R"(,"downloadUrl":null,"isDownloaded":false,"status":"completed","thumbnailUrl":null}]},)"
          R"({"date":"1970-01-01","displayDate":"1970年01月01日","files":[)"
          R"({"id":"3","fileName":"c","fileSize":0,"fileType":"file","uploadTime":"1970-01-01 00:00:00",)"
          R"("sender":)" +
          sender1_unnamed +
          R"(,"downloadUrl":null,"isDownloaded":false,"status":"completed","thumbnailUrl":"/t/c.png"}]}],)"
          R"("userList":[)" +
          sender1_unnamed + "," + sender2 + R"(],"hasMore":false,"currentPage":1})");
  // There are four fixed navigation entries, and only myFiles is marked active.
  EXPECT_EQ(json::encode(navigation_items()),
            R"([{"key":"myFiles","label":"我的文件","icon":"file","active":true},)"
            R"({"key":"senders","label":"发送人","icon":"avatar","active":false},)"
            R"({"key":"sessions","label":"会话","icon":"message","active":false},)"
            R"({"key":"groups","label":"群聊","icon":"peoples","active":false}])");
}

// Row 5 is a text message and row 6 sits in a room alice never wrote in. Row 9 belongs to another
// login and must never show up.
TEST_F(FileQueryTest, ViewsChooseTheRooms) {
  seed({file("1", "alice", "r1", kNow - 1000, "a1"), file("2", "bob", "r1", kNow - 2000, "b1"),
        file("3", "bob", "r2", kNow - 3000, "b2"), file("4", "carol", "r3", kNow - 4000, "c3"),
        file("5", "alice", "r2", kNow - 5000, "x", 1), file("6", "bob", "r4", kNow - 6000, "b4")});
  seed({file("9", "alice", "r3", kNow, "other user's")}, "someone-else");

  auto senders = param("senders");
  // The "senders" view returns every file in each room where the selected user wrote anything,
  // including rooms where they wrote only text and files sent by others.
  senders.selected_user = "alice";  // wrote in r1 (a file) and r2 (a text)
  auto in_rooms = query(senders);
  ASSERT_TRUE(in_rooms.ok());
  auto got = ids(*in_rooms);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));

  auto session = param("sessions");
  session.room_id = "r2";
  EXPECT_EQ(ids(*query(session)), std::vector<std::string>{"3"});

  auto all = ids(*query(param("myFiles")));
  EXPECT_EQ(all, (std::vector<std::string>{"1", "2", "3", "4", "6"}));
  // Without a selected user or room, each view returns the same rows as myFiles.
  for (const char* same_as_all : {"senders", "sessions", "groups"})
    EXPECT_EQ(ids(*query(param(same_as_all))), all) << same_as_all;

  auto nobody = param("senders");
  nobody.selected_user = "dave";
  EXPECT_TRUE(ids(*query(nobody)).empty());

  // View keys are matched exactly, so a different case or an empty key is rejected as an invalid
  // argument.
  for (const char* wrong : {"MyFiles", "files", ""}) {
    auto r = query(param(wrong));
    ASSERT_FALSE(r.ok()) << wrong;
    EXPECT_EQ(r.error().text(), "不支持的导航类型");
    EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidArgument);
  }
}

// The rows make "report" match row 1 by name and row 3 only by its caption.
TEST_F(FileQueryTest, HasMoreFollowsFullSqlPages) {
  seed({file("1", "alice", "r1", kNow - 1000, "report.pdf"),
        file("2", "bob", "r2", kNow - 2000, "notes.txt"),
        {"3", "bob", "N", "r2", kNow - 3000, 4, R"({"fileName":"scan","caption":"report"})",
         std::nullopt},
        file("4", "carol", "r1", kNow - 4000, "x")});

  struct Case {
    const char* name;
    std::uint32_t page, size;
    std::optional<std::string> keyword;
    std::vector<std::string> ids;
    bool has_more;
  };
  // has_more is true exactly when the SQL page came back full, even when the name filter then
  // drops rows. Page 0 is read as page 1, yet current_page echoes the 0 that was sent. Size 0
  // returns nothing and no more. The largest page and size must not overflow into real rows.
  const std::vector<Case> cases = {
      {"page not full", 1, 10, std::nullopt, {"1", "2", "3", "4"}, false},
      {"page exactly full", 1, 4, std::nullopt, {"1", "2", "3", "4"}, true},
      {"page 0 is page 1", 0, 2, std::nullopt, {"1", "2"}, true},
      {"last page", 2, 3, std::nullopt, {"4"}, false},
      {"size 0 has nothing more", 1, 0, std::nullopt, {}, false},
      {"beyond the end", 4'294'967'295u, 4'294'967'295u, std::nullopt, {}, false},
      // Row 3 matched "report" outside its name: dropped by the name filter, yet the page
      // was full, so more may follow.
      {"full page before the name filter", 1, 2, std::string("report"), {"1"}, true},
      {"keyword is trimmed for the names", 1, 10, std::string(" REPORT\u3000"), {"1"}, false},
      {"empty keyword keeps everything", 1, 10, std::string(""), {"1", "2", "3", "4"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = param("myFiles", c.page, c.size);
    // Setting the keyword every time means the cases with no keyword also check the plain query.
    p.search_keyword = c.keyword;
    auto r = query(p);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(ids(*r), c.ids);
    // In the "page exactly full" case, four rows fill a page of four, so has_more is true even
    // though no fifth row exists.
    EXPECT_EQ(r->has_more, c.has_more);
    EXPECT_EQ(r->current_page, c.page);
  }

  // One full page in any room of "senders" means more.
  auto senders = param("senders", 1, 1);
  // bob wrote in r1 and r2, so a page size of 1 fills a page in at least one room, which must set
  // has_more.
  senders.selected_user = "bob";
  auto r = query(senders);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ids(*r).size(), 1u);
  EXPECT_TRUE(r->has_more);
}

TEST_F(FileQueryTest, UserListKeepsLastNicknameAndFilteredSenders) {
  // The keyword "pdf" is in ann's url but not in her file name, so her row should be dropped.
  seed({{"1", "bob", "Bobby", "r1", kNow - 1000, 4, R"({"fileName":"new.pdf"})", std::nullopt},
        {"2", "ann", "Ann", "r1", kNow - 2000, 4,
         R"({"fileName":"other.txt","url":"https://x/pdf/other.txt"})", std::nullopt},
        {"3", "bob", "Bob", "r1", kNow - 3000, 4, R"({"fileName":"old.pdf"})", std::nullopt}});
  auto p = param("myFiles");
  p.search_keyword = "pdf";
  auto r = query(p);
  ASSERT_TRUE(r.ok());
  // Only bob's two .pdf files survive the name filter.
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"1", "3"}));
  ASSERT_EQ(r->user_list.size(), 2u);
  // The user list holds only senders of kept files. bob's name comes from his oldest row, the last
  // one seen in newest-first order.
  EXPECT_EQ(r->user_list[0].id, "bob");
  EXPECT_EQ(r->user_list[0].name, "Bob");
  EXPECT_EQ(r->user_list[1].id, "ann");
}

TEST_F(FileQueryTest, DatabaseFailuresNameTheStep) {
  // Without the message table, every query fails at its first database step.
  ASSERT_TRUE(db_->execute("DROP TABLE im_message").ok());
  auto senders = param("senders");
  senders.selected_user = "bob";
  auto r = query(senders);
  ASSERT_FALSE(r.ok());
  // The "senders" view fails at its contact step and names that step in its error text.
  EXPECT_EQ(r.error().text().rfind("查询联系人消息失败: ", 0), 0u) << r.error();
  // Both keep SQLite's code for callers that decide on it.
  EXPECT_TRUE(r.error().db_code()) << r.error();
  // The "groups" view fails with a different prefix, which shows the failure comes from the
  // general file query.
  r = query(param("groups"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("查询文件消息失败: ", 0), 0u) << r.error();
  EXPECT_TRUE(r.error().db_code()) << r.error();
}

TEST_F(FileQueryTest, TheFileSearchHasItsIndex) {
  ASSERT_TRUE(query(param("myFiles")).ok());
  // Runs after a query and looks the index up by name in sqlite_master, expecting exactly one
  // match.
  auto plan = db_->query_one(
      "SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'index' AND "
      "name = 'idx_im_message_login_type_time'");
  ASSERT_TRUE(plan.ok() && *plan);
  EXPECT_EQ(*entity::read_column<std::int64_t>(**plan, "n"), 1);
}

}  // namespace
}  // namespace zephyn::command
