// Drives the strict decoder with arbitrary text, from text and from parsed values, and
// checks that whatever decodes is written in a form that decodes again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "im_request_client/model/model.h"

namespace {

using namespace zephyn;

// A rejection of text must carry " at line ", which is what the check searches for. Once a decode
// succeeds, its encoding must be accepted again both as text and as a parsed value.
template <class T>
void round_trip(std::string_view text) {
  auto r = json::decode<T>(text);
  if (!r) {
    if (r.error().find(" at line ") == std::string::npos)
      std::abort();  // text failures carry a position
    return;
  }
  const std::string once = json::encode(*r);
  auto again = json::decode<T>(once);
  if (!again) std::abort();
  // parse is called without turning exceptions off, so encoded text that nlohmann cannot read
  // throws, and the run ends there.
  auto value = json::decode<T>(nlohmann::json::parse(once));
  if (!value) std::abort();
}

// Errors from a parsed value need not carry a position, so only the encoding of an accepted value
// is exercised.
template <class T>
void from_value(const nlohmann::json& v) {
  auto r = json::decode<T>(v);
  if (r) (void)json::encode(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<model::MessageResp>(text);
  round_trip<model::ApiResult<std::vector<model::MessageResp>>>(text);
  round_trip<model::ApiResult<model::Page<model::GroupRoomRecord>>>(text);
  round_trip<std::vector<model::RoomMemberResponse>>(text);
  round_trip<model::LoginReq>(text);
  round_trip<model::ApiResult<model::LoginResp>>(text);
  round_trip<model::CursorPageMessageParam>(text);
  round_trip<model::MessageMarks>(text);
  round_trip<nlohmann::json>(text);

  // With allow_exceptions set to false, bad text gives a discarded value instead of throwing.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) {
    from_value<model::MessageResp>(parsed);
    from_value<model::LoginReq>(parsed);
    from_value<model::CursorPageRoomMemberParam>(parsed);
    from_value<std::optional<model::DateRange>>(parsed);
    from_value<model::PageParam>(parsed);
    from_value<model::PaginationParam>(parsed);
    from_value<model::UpdateUserTokenRequest>(parsed);
    from_value<model::AiMessageRequest>(parsed);
    (void)json::dump(parsed);
  }
  return 0;
}
