// Reply-head lines as libcurl hands them over, and the header list both transfers send.
#include "im_request_client/curl_transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zephyn::im_request_client::detail {
namespace {

TEST(HeadLine, StatusBlankFieldAndOther) {
  using K = HeadLine::Kind;
  struct Case {
    const char* line;
    K kind;
    long status;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n", K::Status, 200, "", ""},
      {"HTTP/2 404\r\n", K::Status, 404, "", ""},
      {"HTTP/1.1 100 Continue\r\n", K::Status, 100, "", ""},
      {"HTTP/1.1\r\n", K::Status, 0, "", ""},
      {"\r\n", K::Blank, 0, "", ""},
      {" \t\r\n", K::Blank, 0, "", ""},
      {"Content-Type: text/event-stream\r\n", K::Field, 0, "Content-Type", "text/event-stream"},
      // Only the first colon separates; the value keeps the rest, trimmed.
      {"Location:  http://127.0.0.1:8080/a \r\n", K::Field, 0, "Location",
       "http://127.0.0.1:8080/a"},
      {"X-Empty:\r\n", K::Field, 0, "X-Empty", ""},
      {"no colon here\r\n", K::Other, 0, "", ""},
  };
  for (const auto& c : cases) {
    HeadLine h = parse_head_line(c.line);
    EXPECT_EQ(h.kind, c.kind) << c.line;
    EXPECT_EQ(h.status, c.status) << c.line;
    EXPECT_EQ(h.name, c.name) << c.line;
    EXPECT_EQ(h.value, c.value) << c.line;
  }
}

std::vector<std::string> lines_of(const CurlHeaders& headers) {
  std::vector<std::string> out;
  for (const curl_slist* l = headers.get(); l; l = l->next) out.emplace_back(l->data);
  return out;
}

TEST(CurlHeaders, RequestHeadersWinOverDefaultsWhateverTheirCase) {
  const HeaderList defaults = {
      {"Content-Type", "application/json"}, {"Authorization", "Basic x"}, {"token", "d"}};
  EXPECT_EQ(lines_of(build_headers({{"content-type", "text/plain"}, {"TOKEN", "t"}}, defaults)),
            (std::vector<std::string>{"content-type: text/plain", "TOKEN: t",
                                      "Authorization: Basic x", "Expect:"}));
  // No Content-Type anywhere: libcurl's form-encoded default is switched off; an empty value is
  // still sent.
  EXPECT_EQ(lines_of(build_headers({{"X-Empty", ""}}, {})),
            (std::vector<std::string>{"X-Empty;", "Content-Type:", "Expect:"}));
}

}  // namespace
}  // namespace zephyn::im_request_client::detail
