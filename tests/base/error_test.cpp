/*
 * Tests AppError: the display text of each constructor, and the kind callers decide on. It checks
 * how context and with_message replace the text while keeping or dropping that kind, the detailed
 * form listing causes, and how the SQLite result code survives each wrapping. A last test checks
 * that Result and AppResult carry either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace zephyn {
namespace {

TEST(AppErrorTest, DisplayTexts) {
  struct Case {
    AppError error;
    std::string text;
  } cases[] = {
      {AppError::wrapped("Failed to load configuration: missing field `database`"),
       "Failed to load configuration: missing field `database`"},
      {AppError::request("Failed to get app_data_dir: no home"),
       "Request error: Failed to get app_data_dir: no home"},
      {AppError::database({"Query Error: no such table: im_user", {}}),
       "Database error: Query Error: no such table: im_user"},
      {AppError::token_expired(), "Token expired"},
  };
  // text() is the one-line form and shows none of the causes.
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// A kind is what callers decide on; the text stays the message as given, through wrapping too.
TEST(AppErrorTest, KindsShowTheirMessageAndSurviveWrapping) {
  using Kind = AppError::Kind;
  struct Case {
    const char* name;
    AppError error;
    Kind kind;
    std::string text;
  } cases[] = {
      {"kind of its own", AppError::of(Kind::NotFound, "消息不存在"), Kind::NotFound, "消息不存在"},
      {"context keeps the kind", AppError::of(Kind::Network, "reset").context("发送失败"),
       Kind::Network, "发送失败"},
      {"with message keeps the kind",
       AppError::of(Kind::InvalidArgument, "bad").with_message("无效的 x 坐标参数"),
       Kind::InvalidArgument, "无效的 x 坐标参数"},
      // Kinds with text forms of their own would change the text under a new message.
      {"database under a message", AppError::database({"Query Error: busy", {}}).context("m"),
       Kind::Wrapped, "m"},
      {"request under a message", AppError::request("x").with_message("m"), Kind::Wrapped, "m"},
      {"a text form is not made by of()", AppError::of(Kind::Database, "as given"), Kind::Wrapped,
       "as given"},
      {"token expired under a message", AppError::token_expired().context("m"), Kind::Wrapped, "m"},
      {"a step over a database error",
       AppError::database_step("Failed to query user", DbError{"Query Error: busy", {}, 5}),
       Kind::Wrapped, "Failed to query user: Query Error: busy"},
      {"shell text given a kind",
       with_kind(Result<void, std::string>(Err(std::string("invalid event name `a b`"))),
                 Kind::InvalidArgument)
           .error(),
       Kind::InvalidArgument, "invalid event name `a b`"},
  };
  // A new message replaces the text and keeps the kind. Kinds with a text form of their own
  // (database, request, token expired) become Wrapped instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
  }
  // detailed() gives the text and a blank line, then one tab-indented Caused by block per wrapped
  // error.
  EXPECT_EQ(AppError::of(Kind::Io, "outer").context("top").detailed(),
            "top\n\nCaused by:\n\touter\n");
  // fail builds a failed result straight from a kind and a message.
  AppResult<int> failed = fail(Kind::Cancelled, "stopped");
  EXPECT_EQ(failed.error().kind(), Kind::Cancelled);
  // A step keeps SQLite's code, so a caller can still tell a busy database.
  EXPECT_EQ(AppError::database_step("s", DbError{"Query Error: busy", {}, 5}).db_primary_code(), 5);
  // On success, with_kind passes the value through unchanged; only an error is given the kind.
  AppResult<int> kept = with_kind(Result<int, std::string>(7), Kind::Rejected);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 7);
}

TEST(AppErrorTest, WrappedShowsNoCausesButDetailedDoes) {
  // This database error carries one cause of its own, "os error 5".
  auto inner = AppError::database({"Execution Error: disk I/O error", {"os error 5"}});
  auto outer = inner.context("Failed to save messages");
  EXPECT_EQ(outer.text(), "Failed to save messages");
  // Context over a database error lists three causes: the database error's display text, its
  // message, then its own cause.
  EXPECT_EQ(outer.detailed(),
            "Failed to save messages\n\n"
            "Caused by:\n\tDatabase error: Execution Error: disk I/O error\n"
            "Caused by:\n\tExecution Error: disk I/O error\n"
            "Caused by:\n\tos error 5\n");
  // no causes: the text and the blank line only
  EXPECT_EQ(AppError::token_expired().detailed(), "Token expired\n\n");
  // Request and wrapped errors add no cause, whereas database() lists its own message as one.
  EXPECT_EQ(AppError::request("x").detailed(), "Request error: x\n\n");
  EXPECT_EQ(AppError::wrapped("Failed to save messages").detailed(), "Failed to save messages\n\n");
  EXPECT_EQ(AppError::database({"Query Error: busy", {}}).detailed(),
            "Database error: Query Error: busy\n\nCaused by:\n\tQuery Error: busy\n");
}

TEST(AppErrorTest, KeepsTheDatabaseResultCodeThroughEveryWrapping) {
  // SQLITE_CONSTRAINT_TRIGGER: primary SQLITE_CONSTRAINT (19), extended 1811.
  const DbError refused{"Execution Error: refused", {}, 1811};
  // No code is given, so both db_code and db_primary_code come out empty.
  const DbError decoding{"Query Error: error occurred while decoding column", {}};
  struct Case {
    const char* name;
    AppError error;
    std::optional<int> code;
    std::optional<int> primary;
    std::string text;
  } cases[] = {
      {"database", AppError::database(refused), 1811, 19,
       "Database error: Execution Error: refused"},
      {"wrapped with its text", AppError::wrapped_database("Failed to find message: x", refused),
       1811, 19, "Failed to find message: x"},
      {"context", AppError::database(refused).context("Failed to save"), 1811, 19,
       "Failed to save"},
      {"context of a context", AppError::wrapped_database("a", refused).context("b").context("c"),
       1811, 19, "c"},
      {"with message", AppError::database(refused).with_message("batch 1: x"), 1811, 19,
       "batch 1: x"},
      {"no code from SQLite", AppError::database(decoding), std::nullopt, std::nullopt,
       "Database error: Query Error: error occurred while decoding column"},
      {"not a database error", AppError::wrapped("Failed").context("outer"), std::nullopt,
       std::nullopt, "outer"},
  };
  // Each case checks that the extended and primary codes stay the same however many layers wrap
  // the error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.db_code(), c.code);
    EXPECT_EQ(c.error.db_primary_code(), c.primary);
    EXPECT_EQ(c.error.text(), c.text);
  }
  // Wrapping with the text adds no cause: the detailed form is the message alone.
  EXPECT_EQ(AppError::wrapped_database("Failed to find message: x", refused).detailed(),
            "Failed to find message: x\n\n");
  EXPECT_EQ(AppError::database(refused).with_message("m").detailed(), "m\n\n");
  // 517 = 2 × 256 + 5, so the primary code is 5.
  EXPECT_EQ((DbError{"Query Error: busy", {}, 517}.primary_code()), 5);  // SQLITE_BUSY_SNAPSHOT
  EXPECT_EQ(decoding.primary_code(), std::nullopt);
}

TEST(ResultTest, CarriesValueOrError) {
  AppResult<int> good = 5;
  AppResult<int> bad = Err(AppError::request("boom"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "Request error: boom");
  // A default-constructed AppResult<> is a success with no value.
  AppResult<> done;
  EXPECT_TRUE(done.ok());
  AppResult<> failed = Err(AppError::token_expired());
  EXPECT_FALSE(failed.ok());
  // Even when the value and error types are both std::string, Err marks the error side.
  Result<std::string, std::string> same = Err(std::string("e"));
  EXPECT_FALSE(same.ok());
  EXPECT_EQ(same.error(), "e");
}

}  // namespace
}  // namespace zephyn
