// The standard reason phrases of HTTP status codes, as the IANA status code registry lists them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zephyn::im_request_client {

// "Forbidden" for 403; nullopt for a code the registry does not list.
std::optional<std::string_view> reason_phrase(long status);

// "403 Forbidden", or "599 <unknown status code>" for a code without a phrase.
std::string status_text(long status);

}  // namespace zephyn::im_request_client
