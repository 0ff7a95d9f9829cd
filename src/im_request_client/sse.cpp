#include "im_request_client/sse.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace zephyn::im_request_client {
namespace {

// The number of bytes of the character that starts with `lead`, or 0 for a byte that
// cannot start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `b` may follow `lead` as the second byte (this is where overlong forms,
// surrogates and code points past U+10FFFF are ruled out).
bool valid_second(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0:
      return b >= 0xA0 && b <= 0xBF;
    case 0xED:
      return b >= 0x80 && b <= 0x9F;
    case 0xF0:
      return b >= 0x90 && b <= 0xBF;
    case 0xF4:
      return b >= 0x80 && b <= 0x8F;
    default:
      return b >= 0x80 && b <= 0xBF;
  }
}

bool is_continuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// Position of the first empty line: the index of the LF that ends the event's last line
// and the index just past the empty line's own line end.
struct Boundary {
  std::size_t event_end;
  std::size_t next;
};

std::optional<Boundary> find_boundary(const std::string& buf, std::size_t from) {
  for (std::size_t i = buf.find('\n', from); i != std::string::npos; i = buf.find('\n', i + 1)) {
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return Boundary{i, i + 2};
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return Boundary{i, i + 3};
  }
  return std::nullopt;
}

SseLine classify(std::string line) {
  SseLine out;
  if (line.starts_with("data: ")) {
    out.kind = SseLine::Kind::DataSpaced;
    out.payload = line.substr(6);
  } else if (line.starts_with("data:")) {
    out.kind = SseLine::Kind::Data;
    out.payload = line.substr(5);
  }
  out.text = std::move(line);
  return out;
}

}  // namespace

std::optional<std::size_t> utf8_complete_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const std::size_t len = sequence_length(lead);
    if (len == 0) return std::nullopt;
    if (len == 1) {
      ++i;
      continue;
    }
    const std::size_t have = std::min(len, s.size() - i);
    for (std::size_t k = 1; k < have; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? !valid_second(lead, b) : !is_continuation(b)) return std::nullopt;
    }
    if (have < len) return i;  // a character that the next chunk completes
    i += len;
  }
  return i;
}

SseEvent parse_sse_event(std::string text) {
  SseEvent event;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string::npos ? text.size() : lf;
    std::size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    event.lines.push_back(classify(text.substr(start, stop - start)));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  event.text = std::move(text);
  return event;
}

SseFeed SseParser::feed(std::string_view chunk) {
  SseFeed out;
  if (too_large_) {
    out.too_large = true;
    return out;
  }
  std::string bytes = std::move(carry_);
  carry_.clear();
  bytes.append(chunk);
  auto complete = utf8_complete_prefix(bytes);
  if (!complete) {
    out.decoded = false;
    return out;
  }
  carry_ = bytes.substr(*complete);
  bytes.resize(*complete);
  buffer_ += bytes;
  out.text = std::move(bytes);

  std::size_t start = 0;  // events are cut from the front once, after the loop
  for (;;) {
    // A boundary may begin up to two bytes before the text already scanned.
    const std::size_t from = std::max(start, scanned_ > 2 ? scanned_ - 2 : std::size_t{0});
    auto b = find_boundary(buffer_, from);
    if (!b) break;
    std::size_t end = b->event_end;
    if (end > start && buffer_[end - 1] == '\r') --end;
    if (end - start > max_event_bytes_) break;
    std::string text = buffer_.substr(start, end - start);
    start = b->next;
    scanned_ = start;  // nothing before the next event needs another look
    out.events.push_back(parse_sse_event(std::move(text)));
  }
  buffer_.erase(0, start);
  scanned_ = buffer_.size();
  // The event's own line ends may wait there for the empty line: they do not count.
  std::size_t pending = buffer_.size();
  for (int i = 0;
       i < 3 && pending > 0 && (buffer_[pending - 1] == '\n' || buffer_[pending - 1] == '\r'); ++i)
    --pending;
  if (pending > max_event_bytes_) {
    too_large_ = true;
    out.too_large = true;
    out.text.clear();
    carry_.clear();
    buffer_.clear();
  }
  return out;
}

SseParser::Finish SseParser::finish() {
  Finish out;
  scanned_ = 0;
  if (too_large_) return out;
  out.dangling_bytes = !carry_.empty();
  carry_.clear();
  std::string text = std::move(buffer_);
  buffer_.clear();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (!text.empty()) out.event = parse_sse_event(std::move(text));
  return out;
}

}  // namespace zephyn::im_request_client
