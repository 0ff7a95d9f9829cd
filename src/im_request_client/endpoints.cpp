/*
 * Builds the endpoint table from the generated X-macro file, in the same order as ImUrl. Lookup by
 * kind is therefore a plain array index, and lookup by request key goes through a map built on
 * first use.
 */
#include "im_request_client/endpoints.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>

namespace zephyn::im_request_client {
namespace {

constexpr std::array<Endpoint, kEndpointCount> kEndpoints{{
#define ZEPHYN_ENDPOINT(name, key, method, path) {ImUrl::name, key, HttpMethod::method, path},
#include "im_request_client/endpoint_table.inc"
#undef ZEPHYN_ENDPOINT
}};

// WritePage is the last enumerator, so this catches a table whose length differs from
// kEndpointCount.
static_assert(static_cast<std::size_t>(ImUrl::WritePage) + 1 == kEndpointCount,
              "the generated table and kEndpointCount disagree");

const std::unordered_map<std::string_view, ImUrl>& key_index() {
  // The map is allocated once and never freed, so it stays valid during static destruction. Its
  // string_view keys point into the constexpr table. With a repeated key, emplace keeps the first
  // entry.
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, ImUrl>();
    for (const auto& e : kEndpoints) m->emplace(e.key, e.kind);
    return m;
  }();
  return *index;
}

}  // namespace

std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Delete:
      return "DELETE";
  }
  // This is reached only for a value outside the four enumerators.
  return "GET";
}

std::span<const Endpoint> all_endpoints() { return kEndpoints; }

// There is no bounds check; any named ImUrl is below kEndpointCount.
const Endpoint& endpoint(ImUrl kind) { return kEndpoints[static_cast<std::size_t>(kind)]; }

Result<ImUrl, std::string> im_url_from_key(std::string_view key) {
  const auto& index = key_index();
  if (auto it = index.find(key); it != index.end()) return it->second;
  return Err(fmt::format("未知的URL类型: {}", key));
}

}  // namespace zephyn::im_request_client
