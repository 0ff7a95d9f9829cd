// The backend's endpoint vocabulary: 209 kinds, each with one HTTP method, one path relative
// to the base URL, and the request key by which the front end names it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zephyn::im_request_client {

enum class HttpMethod : std::uint8_t { Get, Post, Put, Delete };

// "GET", "POST", "PUT" or "DELETE".
std::string_view method_name(HttpMethod method);

// One kind per endpoint, numbered 0..208 in table order; the number never leaves the process.
enum class ImUrl : std::uint8_t {
#define ZEPHYN_ENDPOINT(name, key, method, path) name,
#include "im_request_client/endpoint_table.inc"
#undef ZEPHYN_ENDPOINT
};

struct Endpoint {
  ImUrl kind;
  std::string_view key;  // request key, matched exactly
  HttpMethod method;
  std::string_view path;  // no leading or trailing "/", no query
};

inline constexpr std::size_t kEndpointCount = 209;

// Every endpoint in kind order.
std::span<const Endpoint> all_endpoints();

// Method and path of a kind (total over the enumeration).
const Endpoint& endpoint(ImUrl kind);

// The kind whose request key equals `key` byte for byte; otherwise "未知的URL类型: {key}".
Result<ImUrl, std::string> im_url_from_key(std::string_view key);

}  // namespace zephyn::im_request_client
