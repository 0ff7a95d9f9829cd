/*
 * Pins down the endpoint table returned by all_endpoints(). It checks the table's size and
 * per-method counts, and that each entry's kind equals its index, so endpoint(kind) returns that
 * very entry. It also checks that keys and method-path pairs are unique and which paths two
 * methods share. Finally it checks im_url_from_key as an exact, case-sensitive lookup from key to
 * kind, and the uppercase names method_name gives.
 */
#include "im_request_client/endpoints.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace zephyn::im_request_client {
namespace {

TEST(EndpointTable, CountsByMethod) {
  std::map<HttpMethod, int> counts;
  for (const auto& e : all_endpoints()) ++counts[e.method];
  // 209 entries, split as 93 GET, 66 POST, 22 PUT and 28 DELETE. The four counts add up to the
  // total, so no other method appears.
  EXPECT_EQ(all_endpoints().size(), 209u);
  EXPECT_EQ(counts[HttpMethod::Get], 93);
  EXPECT_EQ(counts[HttpMethod::Post], 66);
  EXPECT_EQ(counts[HttpMethod::Put], 22);
  EXPECT_EQ(counts[HttpMethod::Delete], 28);
}

TEST(EndpointTable, KindsAreNumberedInOrderWithWellFormedKeysAndPaths) {
  std::set<std::string_view> keys;
  std::set<std::pair<HttpMethod, std::string_view>> method_paths;
  for (std::size_t i = 0; i < all_endpoints().size(); ++i) {
    const auto& e = all_endpoints()[i];
    SCOPED_TRACE(e.key);
    // The kind's numeric value must equal its position. endpoint(kind) must return the same table
    // element, which is checked by comparing addresses.
    EXPECT_EQ(static_cast<std::size_t>(e.kind), i);
    EXPECT_EQ(&endpoint(e.kind), &e);
    EXPECT_TRUE(keys.insert(e.key).second) << "duplicate key";
    EXPECT_TRUE(method_paths.insert({e.method, e.path}).second) << "duplicate method and path";
    // Keys are letters only. Paths are relative: no leading slash, no trailing slash and no query.
    // The request tests prefix a slash when matching recorded paths.
    for (char c : e.key) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c)));
    ASSERT_FALSE(e.path.empty());
    EXPECT_NE(e.path.front(), '/');
    EXPECT_NE(e.path.back(), '/');
    EXPECT_EQ(e.path.find('?'), std::string_view::npos);
  }
}

TEST(EndpointTable, ExactlyFourPathsServeTwoKindsWithDifferentMethods) {
  std::map<std::string_view, std::vector<HttpMethod>> by_path;
  for (const auto& e : all_endpoints()) by_path[e.path].push_back(e.method);
  std::set<std::string_view> shared;
  for (const auto& [path, methods] : by_path) {
    // No path may serve more than two kinds, and a shared path must be split by method.
    ASSERT_LE(methods.size(), 2u) << path;
    if (methods.size() == 2) {
      shared.insert(path);
      EXPECT_NE(methods[0], methods[1]) << path;
    }
  }
  EXPECT_EQ(shared, (std::set<std::string_view>{"im/room/group/admin", "im/room/group/member",
                                                "im/user/emoji", "im/chat/msg/read"}));
  EXPECT_EQ(endpoint(ImUrl::GetMsgReadCount).path, "im/chat/msg/read");
  EXPECT_EQ(endpoint(ImUrl::GetMsgReadCount).method, HttpMethod::Get);
  EXPECT_EQ(endpoint(ImUrl::MarkMsgRead).path, "im/chat/msg/read");
  EXPECT_EQ(endpoint(ImUrl::MarkMsgRead).method, HttpMethod::Put);
}

struct KeyCase {
  std::string_view key;
  int kind;  // -1: unknown
  HttpMethod method = HttpMethod::Get;
  std::string_view path = {};
};

TEST(EndpointTable, KeyLookupIsExactAndCaseSensitive) {
  // Rows with kind -1 must be refused. The others give the index, method and path the key must map
  // to. A key that differs only in case, or has a leading or trailing space, or is empty, counts
  // as unknown.
  const KeyCase cases[] = {
      {"login", 0, HttpMethod::Post, "oauth/anyTenant/login"},
      {"refreshToken", 1, HttpMethod::Post, "oauth/anyTenant/refresh"},
      {"checkToken", 3, HttpMethod::Post, "oauth/check"},
      {"logout", 4, HttpMethod::Post, "oauth/anyUser/logout"},
      {"register", 5, HttpMethod::Post, "oauth/anyTenant/registerByEmail"},
      {"groupList", 24, HttpMethod::Get, "im/room/group/list"},
      {"ModifyUserInfo", 62, HttpMethod::Put, "im/user/info"},
      {"getMsgList", 64, HttpMethod::Post, "im/chat/msg/list"},
      {"getMsgPage", 65, HttpMethod::Get, "im/chat/msg/page"},
      {"messageSendStream", 97, HttpMethod::Post, "ai/chat/message/send-stream"},
      {"KnowledgeSegmentSearch", 188, HttpMethod::Get, "ai/knowledge/segment/search"},
      {"WritePage", 208, HttpMethod::Get, "ai/write/page"},
      {"Login", -1},
      {" login", -1},
      {"login ", -1},
      {"", -1},
      {"modifyUserInfo", -1},
      {"getmsgpage", -1},
      {"writePage", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    auto kind = im_url_from_key(c.key);
    if (c.kind < 0) {
      ASSERT_FALSE(kind.ok());
      // The refusal text is a fixed prefix followed by the key exactly as it was given.
      EXPECT_EQ(kind.error(), "未知的URL类型: " + std::string(c.key));
      continue;
    }
    ASSERT_TRUE(kind.ok()) << kind.error();
    EXPECT_EQ(static_cast<int>(*kind), c.kind);
    EXPECT_EQ(endpoint(*kind).method, c.method);
    EXPECT_EQ(endpoint(*kind).path, c.path);
    // Looking the kind up again must give back the same key, which confirms the mapping both ways.
    EXPECT_EQ(endpoint(*kind).key, c.key);
  }
}

TEST(EndpointTable, MethodNames) {
  EXPECT_EQ(method_name(HttpMethod::Get), "GET");
  EXPECT_EQ(method_name(HttpMethod::Post), "POST");
  EXPECT_EQ(method_name(HttpMethod::Put), "PUT");
  EXPECT_EQ(method_name(HttpMethod::Delete), "DELETE");
}

}  // namespace
}  // namespace zephyn::im_request_client
