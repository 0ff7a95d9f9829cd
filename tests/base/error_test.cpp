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
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(AppErrorTest, WrappedShowsNoCausesButDetailedDoes) {
  auto inner = AppError::database({"Execution Error: disk I/O error", {"os error 5"}});
  auto outer = inner.context("Failed to save messages");
  EXPECT_EQ(outer.text(), "Failed to save messages");
  EXPECT_EQ(outer.detailed(),
            "Failed to save messages\n\n"
            "Caused by:\n\tDatabase error: Execution Error: disk I/O error\n"
            "Caused by:\n\tExecution Error: disk I/O error\n"
            "Caused by:\n\tos error 5\n");
  // no causes: the text and the blank line only
  EXPECT_EQ(AppError::token_expired().detailed(), "Token expired\n\n");
  EXPECT_EQ(AppError::request("x").detailed(), "Request error: x\n\n");
  EXPECT_EQ(AppError::wrapped("Failed to save messages").detailed(), "Failed to save messages\n\n");
  EXPECT_EQ(AppError::database({"Query Error: busy", {}}).detailed(),
            "Database error: Query Error: busy\n\nCaused by:\n\tQuery Error: busy\n");
}

TEST(ResultTest, CarriesValueOrError) {
  AppResult<int> good = 5;
  AppResult<int> bad = Err(AppError::request("boom"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "Request error: boom");
  AppResult<> done;
  EXPECT_TRUE(done.ok());
  AppResult<> failed = Err(AppError::token_expired());
  EXPECT_FALSE(failed.ok());
  Result<std::string, std::string> same = Err(std::string("e"));
  EXPECT_FALSE(same.ok());
  EXPECT_EQ(same.error(), "e");
}

}  // namespace
}  // namespace zephyn
