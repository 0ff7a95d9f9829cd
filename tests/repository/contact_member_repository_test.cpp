/*
 * Tests the contact and room-member repository functions against a real SQLite file in a temporary
 * directory, which the fixture migrates before each test. Contact tests cover replacing a user's
 * list inside a transaction, one large insert, and hide updates that must not overwrite other
 * columns. Member tests cover counting, cursor paging ordered by last_opt_time, and renaming the
 * user's own row while leaving the rest of it intact.
 */
#include <gtest/gtest.h>

#include "migration/src/lib.h"
#include "repository/db_fixture.h"
#include "repository/im_contact_repository.h"
#include "repository/im_room_member_repository.h"

namespace zephyn::repository {
namespace {

using configuration::DatabaseConnection;
using entity::im_contact::Model;

// `dir` is declared before `db`, so the directory exists when the member initializer opens the
// database file; `SetUp` then runs after both and applies the schema.
class ContactMemberTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(migration::apply_pending_migrations(db).ok()); }
  testing::TempDir dir;
  DatabaseConnection db = testing::open_db(dir.path() / "db.sqlite");
};

// Builds a row whose `detail_id` is `"d"` followed by the id and leaves `hide` unset, so it reads
// back as `nullopt`.
Model contact(const std::string& id, const std::string& room, const std::string& uid) {
  Model m;
  m.id = id;
  m.detail_id = "d" + id;
  m.room_id = room;
  m.login_uid = uid;
  // The test reads 300 back, so the value must survive the round trip without being narrowed.
  m.unread_count = 300;  // wider than the column's declared tinyint
  m.top = true;
  m.contact_name = "name " + id;
  return m;
}

TEST_F(ContactMemberTest, ContactListIsReplacedInOneTransaction) {
  {
    auto tx = db.begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(insert_contacts(*tx, {contact("1", "r1", "u1"), contact("2", "r2", "u1")}).ok());
    // The same id under another `login_uid` is accepted, because uniqueness covers the pair (id,
    // `login_uid`), as the error text below shows.
    ASSERT_TRUE(insert_contacts(*tx, {contact("1", "r1", "u2")}).ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  auto mine = find_contacts_by_login_uid(db, "u1");
  ASSERT_TRUE(mine.ok()) << mine.error().text;
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].unread_count, 300u);
  EXPECT_EQ((*mine)[0].hide, std::nullopt);
  EXPECT_EQ((*mine)[0].contact_name, std::optional<std::string>("name 1"));

  // A repeated key fails the statement, and the transaction leaves the old list in place.
  {
    // This transaction is never committed, so the earlier delete must not take effect once it
    // leaves scope.
    auto tx = db.begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(delete_contacts_by_login_uid(*tx, "u1").ok());
    auto r = insert_contacts(*tx, {contact("3", "r3", "u1"), contact("3", "r3", "u1")});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text,
              "Execution Error: error returned from database: (code: 1555) UNIQUE constraint "
              "failed: im_contact.id, im_contact.login_uid");
  }
  EXPECT_EQ(find_contacts_by_login_uid(db, "u1")->size(), 2u);
  EXPECT_EQ(find_contacts_by_login_uid(db, "u2")->size(), 1u);
}

TEST_F(ContactMemberTest, LongContactListsFitTheParameterLimit) {
  std::vector<Model> many;
  // All 1700 rows go through a single `insert_contacts` call, and every one must be readable
  // afterwards.
  for (int i = 0; i < 1700; ++i)
    many.push_back(contact(std::to_string(i), "r" + std::to_string(i), "u1"));
  auto tx = db.begin();
  ASSERT_TRUE(tx.ok());
  auto r = insert_contacts(*tx, many);
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_EQ(find_contacts_by_login_uid(db, "u1")->size(), 1700u);
}

TEST_F(ContactMemberTest, HideWritesOnlyTheHideColumn) {
  auto tx = db.begin();
  ASSERT_TRUE(insert_contacts(*tx, {contact("1", "r1", "u1")}).ok());
  ASSERT_TRUE(tx->commit().ok());
  auto row = find_contact_by_room(db, "r1", "u1");
  ASSERT_TRUE(row.ok() && row->has_value());
  // Another writer changed the name since the row was read: hiding must not undo that.
  ASSERT_TRUE(db.execute("UPDATE im_contact SET contact_name = 'renamed'").ok());
  ASSERT_TRUE(update_contact_hide(db, **row, true).ok());
  auto after = find_contact_by_room(db, "r1", "u1");
  EXPECT_EQ((*after)->hide, std::optional<bool>(true));
  EXPECT_EQ((*after)->contact_name, std::optional<std::string>("renamed"));

  EXPECT_TRUE(update_contact_hide_status(db, "r1", false, "u1").ok());
  EXPECT_EQ((*find_contact_by_room(db, "r1", "u1"))->hide, std::optional<bool>(false));
  // A room with no matching contact is not an error.
  EXPECT_TRUE(update_contact_hide_status(db, "no-room", true, "u1").ok());
  EXPECT_FALSE(find_contact_by_room(db, "r1", "u2")->has_value());

  // With the table gone, the error text shows that the hide-status update looks the contact up
  // first and prefixes that failure.
  ASSERT_TRUE(db.execute("DROP TABLE im_contact").ok());
  auto broken = update_contact_hide_status(db, "r1", true, "u1");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text(),
            "Failed to find contact record: Query Error: error returned from database: (code: 1) "
            "no such table: im_contact");
}

TEST_F(ContactMemberTest, MemberPagesCountsAndOwnRow) {
  for (int i = 1; i <= 5; ++i) {
    // Gives r1 five members for u1 with `last_opt_time` 10 through 50; the r2 row and the u2 row
    // below must be left out of r1/u1 results.
    MemberRowValues v{
        "r1_m" + std::to_string(i), "r1", "m" + std::to_string(i), "", i * 10, "", "u1"};
    ASSERT_TRUE(insert_member_row(db, v).ok());
  }
  ASSERT_TRUE(insert_member_row(db, {"r2_m1", "r2", "m1", "", 1, "", "u1"}).ok());
  ASSERT_TRUE(insert_member_row(db, {"r1_m1", "r1", "m1", "", 1, "", "u2"}).ok());
  // The same id and `login_uid` as an existing row is rejected.
  auto dup = insert_member_row(db, {"r1_m1", "r1", "m1", "", 1, "", "u1"});
  ASSERT_FALSE(dup.ok());

  EXPECT_EQ(*count_room_members(db, "r1", "u1"), 5u);
  EXPECT_EQ(*count_room_members(db, "r9", "u1"), 0u);

  struct PageCase {
    std::optional<std::int64_t> before;
    std::uint64_t limit;
    std::vector<std::int64_t> times;
  };
  // Pages run newest first, and `before` is exclusive: `before` 40 with limit 2 skips 50 and 40
  // and returns 30 and 20. `before` 10 finds nothing, and limit 0 returns an empty page.
  const PageCase pages[] = {
      {std::nullopt, 2, {50, 40}}, {40, 2, {30, 20}}, {20, 10, {10}}, {10, 10, {}},
      {std::nullopt, 0, {}},
  };
  for (const auto& p : pages) {
    auto page = find_room_members_page(db, "r1", "u1", p.before, p.limit);
    ASSERT_TRUE(page.ok()) << page.error().text;
    std::vector<std::int64_t> times;
    for (const auto& m : *page) times.push_back(m.last_opt_time);
    EXPECT_EQ(times, p.times) << "before " << p.before.value_or(-1) << " limit " << p.limit;
  }

  auto own = find_own_member_row(db, "r1", "u1");
  ASSERT_TRUE(own.ok());
  EXPECT_FALSE(own->has_value());
  // The own row is the one whose member uid equals the `login_uid`; `account` is not set by this
  // insert and reads back as `nullopt`.
  ASSERT_TRUE(insert_member_row(db, {"r1_u1", "r1", "u1", "me", 1700000000, "", "u1"}).ok());
  own = find_own_member_row(db, "r1", "u1");
  ASSERT_TRUE(own.ok() && own->has_value());
  EXPECT_EQ((*own)->account, std::nullopt);
  EXPECT_EQ((*own)->name, "");

  ASSERT_TRUE(db.execute("UPDATE im_room_member SET account = 'acc' WHERE id = 'r1_u1'").ok());
  // `account` was changed after `own` was read, so the checks below show the rename writes only
  // `my_name` and keeps `account` and `last_opt_time`.
  ASSERT_TRUE(update_member_my_name(db, **own, "new name").ok());
  auto renamed = find_own_member_row(db, "r1", "u1");
  EXPECT_EQ((*renamed)->my_name, std::optional<std::string>("new name"));
  EXPECT_EQ((*renamed)->account, std::optional<std::string>("acc"));
  EXPECT_EQ((*renamed)->last_opt_time, 1700000000);
}

}  // namespace
}  // namespace zephyn::repository
