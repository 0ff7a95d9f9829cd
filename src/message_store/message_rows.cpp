#include "message_store/message_rows.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/text.h"

namespace zephyn::message_store {

using repository::MessageRow;

namespace {

bool blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

// Compact JSON text, or nothing when the value cannot be written (text that is not UTF-8).
std::optional<std::string> compact(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Result<model::MessageMarks, std::string> parse_message_marks(std::string_view text) {
  return model::decode_message_marks(text);
}

std::optional<std::string> extract_thumbnail_path(const std::optional<nlohmann::json>& body) {
  if (!body || !body->is_object()) return std::nullopt;
  auto camel = body->find("thumbnailPath");
  if (camel != body->end()) {
    if (camel->is_string()) return camel->get<std::string>();
    return std::nullopt;
  }
  auto snake = body->find("thumbnail_path");
  if (snake != body->end() && snake->is_string()) return snake->get<std::string>();
  return std::nullopt;
}

namespace {

// The escape that follows a backslash inside a string, when it is the way such a character is
// written: the short forms, else "u00" and two lower-case hex digits for the other control
// characters.
std::size_t written_escape(std::string_view s, std::size_t i) {
  switch (s[i]) {
    case '"':
    case '\\':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return 1;
    case 'u':
      break;
    default:
      return 0;
  }
  if (i + 5 > s.size() || s[i + 1] != '0' || s[i + 2] != '0') return 0;
  const char hi = s[i + 3], lo = s[i + 4];
  if (hi != '0' && hi != '1') return 0;
  int low;
  if (lo >= '0' && lo <= '9') {
    low = lo - '0';
  } else if (lo >= 'a' && lo <= 'f') {
    low = lo - 'a' + 10;
  } else {
    return 0;
  }
  const int c = (hi - '0') * 16 + low;
  if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 0;
  return 5;
}

// Scans the string whose opening quote is at `i`; the position after its closing quote, or 0.
// `escaped` tells whether it held an escape.
std::size_t scan_string(std::string_view s, std::size_t i, bool& escaped) {
  escaped = false;
  ++i;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return 0;
    if (c == '\\') {
      if (++i >= s.size()) return 0;
      const std::size_t n = written_escape(s, i);
      if (n == 0) return 0;
      escaped = true;
      i += n;
    } else if (c < 0x80) {
      ++i;
    } else {
      const std::size_t n = text::utf8_sequence_length(s, i);
      if (n == 0) return 0;
      i += n;
    }
  }
  return 0;
}

// An integer as it is written back: no "-0", no leading zero, and short enough to be read as a
// 64-bit integer rather than a double. The position after it, or 0 (also for a fraction or an
// exponent, which are written back in a form of their own).
std::size_t scan_integer(std::string_view s, std::size_t i) {
  const bool negative = s[i] == '-';
  const std::size_t start = negative ? i + 1 : i;
  std::size_t end = start;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  const std::size_t digits = end - start;
  if (digits == 0 || digits > (negative ? 18 : 19)) return 0;
  if (s[start] == '0' && (digits > 1 || negative)) return 0;
  if (end < s.size() && (s[end] == '.' || s[end] == 'e' || s[end] == 'E')) return 0;
  return end;
}

}  // namespace

bool body_written_as_stored(std::string_view s) {
  // One entry per open object or array: its kind and, for an object, its last key so far.
  struct Open {
    bool object;
    std::string_view last_key;
  };
  constexpr std::size_t kMaxDepth = 32;  // deeper bodies take the parser's way
  Open open[kMaxDepth];
  std::size_t depth = 0;
  std::size_t i = 0;
  // Expecting a value (after '[', ',' in an array, ':' or at the start).
  for (;;) {
    if (i >= s.size()) return false;
    const char c = s[i];
    bool scalar = true;
    if (c == '{' || c == '[') {
      if (depth == kMaxDepth) return false;
      open[depth++] = Open{c == '{', {}};
      ++i;
      if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
        --depth;
        ++i;
      } else {
        scalar = false;
      }
    } else if (c == '"') {
      bool escaped;
      i = scan_string(s, i, escaped);
      if (i == 0) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      i = scan_integer(s, i);
      if (i == 0) return false;
    } else if (s.substr(i, 4) == "true" || s.substr(i, 4) == "null") {
      i += 4;
    } else if (s.substr(i, 5) == "false") {
      i += 5;
    } else {
      return false;
    }
    if (!scalar && !open[depth - 1].object) continue;  // an array's first element
    // After a value, or at an object's first key: close what ends here, then the next item.
    bool need_key = !scalar;
    if (scalar) {
      for (;;) {
        if (depth == 0) return i == s.size();
        if (i >= s.size()) return false;
        const char close = open[depth - 1].object ? '}' : ']';
        if (s[i] == close) {
          --depth;
          ++i;
          continue;
        }
        if (s[i] != ',') return false;
        ++i;
        need_key = open[depth - 1].object;
        break;
      }
    }
    if (!need_key) continue;
    // A key: unescaped and after the previous one in byte order.
    if (i >= s.size() || s[i] != '"') return false;
    bool escaped;
    const std::size_t end = scan_string(s, i, escaped);
    if (end == 0 || escaped) return false;
    const std::string_view key = s.substr(i + 1, end - i - 2);
    Open& obj = open[depth - 1];
    // The first key of an object is compared with nothing.
    if (obj.last_key.data() != nullptr && !(obj.last_key < key)) return false;
    obj.last_key = key;
    i = end;
    if (i >= s.size() || s[i] != ':') return false;
    ++i;
  }
}

model::MessageResp message_from_row(MessageRow row, std::optional<std::string> old_msg_id) {
  auto& m = row.model;

  std::optional<nlohmann::json> body;
  if (!blank(m.body)) {
    try {
      body = nlohmann::json::parse(*m.body);
    } catch (const nlohmann::json::exception& e) {
      logging::debug(kMessageLogTarget, "Failed to parse message body JSON for message {}: {}",
                     m.id, e.what());
      body = nlohmann::json{{"content", *m.body}};
    }
  }

  if (row.thumbnail_path && !row.thumbnail_path->empty() && body && body->is_object()) {
    auto it = body->find("thumbnailPath");
    const bool has_own =
        it != body->end() && it->is_string() && !it->get_ref<const std::string&>().empty();
    if (!has_own) (*body)["thumbnailPath"] = *row.thumbnail_path;
  }

  std::optional<model::MessageMarks> marks;
  if (!blank(m.message_marks)) {
    auto parsed = parse_message_marks(*m.message_marks);
    if (!parsed) {
      logging::debug(kMessageLogTarget, "Failed to parse message marks JSON for message {}: {}",
                     m.id, parsed.error());
    } else if (!parsed->empty()) {
      marks = std::move(*parsed);
    }
  }

  model::MessageResp r;
  r.create_id = m.id;
  r.create_time = m.send_time;
  r.from_user.uid = std::move(m.uid);
  r.from_user.nickname = std::move(m.nickname);
  r.message.id = std::move(m.id);
  r.message.room_id = std::move(m.room_id);
  r.message.type = m.message_type;
  r.message.body = std::move(body);
  r.message.message_marks = std::move(marks);
  r.message.send_time = m.send_time;
  r.old_msg_id = std::move(old_msg_id);
  r.time_block = m.time_block;
  return r;
}

MessageRow message_resp_to_row(model::MessageResp record, const std::string& login_uid) {
  auto& msg = record.message;
  MessageRow row;
  row.thumbnail_path = extract_thumbnail_path(msg.body);
  auto& m = row.model;
  m.id = msg.id.value_or("");
  m.uid = std::move(record.from_user.uid);
  m.nickname = std::move(record.from_user.nickname);
  m.room_id = msg.room_id.value_or("");
  m.send_time = msg.send_time;
  m.message_type = msg.type;
  if (msg.body) m.body = compact(*msg.body);
  if (msg.message_marks) {
    try {
      m.message_marks = model::encode_message_marks(*msg.message_marks);
    } catch (const std::exception&) {
      m.message_marks.reset();
    }
  }
  m.create_time = record.create_time;
  m.update_time = record.update_time;
  m.login_uid = login_uid;
  m.send_status = "success";
  m.time_block = record.time_block;
  return row;
}

void sort_rows_by_send_time(std::vector<MessageRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const MessageRow& a, const MessageRow& b) {
    return a.model.send_time.value_or(0) < b.model.send_time.value_or(0);
  });
}

}  // namespace zephyn::message_store
