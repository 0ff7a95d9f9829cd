#include "media_ipc/wire.h"

#include <fmt/format.h>

#include <charconv>

namespace zephyn::media_ipc {
namespace {

void put_at(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_u32(std::string& out, std::uint32_t v) {
  std::uint8_t b[4];
  put_at(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}

std::array<std::uint8_t, kRequestBytes> encode_request(const Request& r) {
  std::array<std::uint8_t, kRequestBytes> out{};
  put_at(out.data(), kRequestMagic);
  put_at(out.data() + 4, static_cast<std::uint32_t>(r.kind));
  for (std::size_t i = 0; i < r.args.size(); ++i) put_at(out.data() + 8 + 4 * i, r.args[i]);
  return out;
}

std::optional<Request> decode_request(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kRequestBytes || get_u32(bytes.data()) != kRequestMagic) return std::nullopt;
  Request r;
  r.kind = static_cast<JobKind>(get_u32(bytes.data() + 4));
  for (std::size_t i = 0; i < r.args.size(); ++i) r.args[i] = get_u32(bytes.data() + 8 + 4 * i);
  return r;
}

std::array<std::uint8_t, kFrameHeaderBytes> encode_frame_header(FrameKind kind,
                                                                std::uint32_t length) {
  std::array<std::uint8_t, kFrameHeaderBytes> out{};
  put_at(out.data(), static_cast<std::uint32_t>(kind));
  put_at(out.data() + 4, length);
  return out;
}

namespace {
constexpr std::string_view kBy = "×";
constexpr std::string_view kTooLargeTail = " pixels is more than 16384×16384 or 256 MiB";
}  // namespace

std::string image_too_large_cause(std::uint64_t width, std::uint64_t height) {
  return fmt::format("{}{}{}{}", width, kBy, height, kTooLargeTail);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> image_too_large_size(
    std::string_view cause) {
  if (!cause.ends_with(kTooLargeTail)) return std::nullopt;
  cause.remove_suffix(kTooLargeTail.size());
  const std::size_t by = cause.find(kBy);
  if (by == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
  };
  auto width = number(cause.substr(0, by));
  auto height = number(cause.substr(by + kBy.size()));
  if (!width || !height) return std::nullopt;
  return std::pair{*width, *height};
}

}  // namespace zephyn::media_ipc
