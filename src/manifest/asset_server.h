// Answers a webview's request to the application's own origin from the asset table:
// routes, missing files and mistyped paths all end at the single page "/index.html".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manifest/asset_table.h"

namespace zephyn::manifest {

struct AssetResponse {
  std::string key;  // the table entry that answered
  Bytes body;       // decompressed for this request alone
  std::string mime_type;
  // Extra response headers; none today (in particular no content-security policy).
  std::vector<std::pair<std::string, std::string>> headers;
};

// Percent-decodes `text`; a malformed escape stays as written and byte sequences that are
// not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The table key for a request path: one trailing "/" removed, percent escapes decoded,
// "/" and "\" both separators, empty and "." components dropped; "" gives "/index.html".
std::string asset_key(std::string_view path);

// Media type from the content's leading bytes, else from the key's extension (".svg" always
// by extension); "application/octet-stream" when neither tells.
std::string asset_mime_type(std::string_view key, std::span<const std::uint8_t> content);

// The response for a request path (a query or fragment is ignored). Only a table without
// "/index.html" can leave a request unanswered.
std::optional<AssetResponse> get_asset(const AssetTable& table, std::string_view path);

}  // namespace zephyn::manifest
