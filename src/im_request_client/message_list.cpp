/*
 * Reads the message-list reply in a single SAX pass: nlohmann's sax_parse feeds events to
 * EnvelopeReader while counting iterators keep its `cursor` at the parse position. Each record of
 * `data` is noted as an offset, a length and a send time instead of being built as a tree.
 * parse_message_list_envelope moves the reply body into a MessageListText, runs the reader and
 * checks the envelope's shape. Only when `data` was non-null does it decode the list-shaped
 * records for their send time. fetch_message_list_blocking uses this as the envelope reader of
 * run_request_flow, with no reply cap.
 */
#include "im_request_client/message_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

#include "base/counting_iterator.h"
#include "base/json.h"

namespace zephyn::im_request_client {

using zephyn::json::CountingIterator;

namespace {

constexpr int kMaxDepth = 128;
// Envelope members in the order a list-shaped envelope gives them; an index here is the field
// number used by seen_, member() and open().
constexpr std::array<std::string_view, 5> kFields{"success", "code", "msg", "version", "data"};
constexpr int kData = 4;

// One pass over the envelope. Members other than `data` are scalars and read as they come;
// `data`, when a list, is not built: each record's span and send time are noted.
class EnvelopeReader {
 public:
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  // Only references are kept: offsets are measured from body.data(), so the body must not move or
  // change during the pass.
  EnvelopeReader(const std::string& body, MessageListEnvelope& out, MessageListText& list)
      : base_(body.data()), out_(out), list_(list) {}

  // Advanced by the counting iterators as the parser reads; open() takes cursor - 1 as the bracket
  // just read, and close() takes cursor as the end.
  const char* cursor = nullptr;
  std::optional<std::string> failure;
  bool data_seen = false;   // a non-null `data`
  bool top_array = false;   // the envelope as a list of its five members
  std::size_t members = 0;  // values of that list

  bool null() { return scalar(Value{}); }
  bool boolean(bool v) { return scalar(Value{Value::Bool, v}); }
  bool number_integer(std::int64_t v) { return scalar(Value{Value::Int, false, v}); }
  bool number_unsigned(std::uint64_t v) { return scalar(Value{Value::Uint, false, 0, v}); }
  // The value is dropped: a float `code` fails as a wrong type, and a float sendTime leaves a send
  // time of 0 for the record's own decoding to judge.
  bool number_float(double, const std::string&) { return scalar(Value{Value::Float}); }
  bool string(std::string& v) {
    Value s{Value::String};
    s.s = &v;
    return scalar(s);
  }
  bool binary(binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    // Only depth-1 keys name envelope members; an unknown key sets field_ to -1 so its value is
    // ignored, and a repeated known key fails the parse.
    if (depth_ == 1) {
      field_ = -1;
      for (int i = 0; i < static_cast<int>(kFields.size()); ++i) {
        if (k == kFields[static_cast<std::size_t>(i)]) field_ = i;
      }
      if (field_ >= 0) {
        if (seen_[static_cast<std::size_t>(field_)])
          return fail(fmt::format("duplicate field `{}`", k));
        seen_[static_cast<std::size_t>(field_)] = true;
      }
    } else if (in_list_ && depth_ == 3) {
      // Arms open() to take the next object at depth 4 as the record's message, whose sendTime is
      // then read.
      message_next_ = k == "message";
    } else if (in_message_ && depth_ == 4) {
      send_time_next_ = k == "sendTime";
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Returning false stops sax_parse; the parser's message becomes the failure unless one was
    // already noted.
    return fail(e.what());
  }

 private:
  struct Value {
    enum Type { Null, Bool, Int, Uint, Float, String } type = Null;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    std::string* s = nullptr;
  };

  bool fail(std::string why) {
    if (!failure) failure = std::move(why);
    return false;
  }

  // The member a value directly inside the envelope belongs to.
  int member_field() {
    // An object envelope names the member by its last key, a list envelope by position (the third
    // value is `msg`); values past the fifth count in `members` but map to no field.
    if (!top_array) return field_;
    const std::size_t index = members++;
    return index < kFields.size() ? static_cast<int>(index) : -1;
  }

  bool scalar(const Value& v) {
    if (depth_ == 0) return fail("invalid type, expected struct ApiResult");
    if (depth_ == 1) return member(member_field(), v);
    if (in_list_ && depth_ == 2) {
      // A record that is not an object or a list cannot be a message record.
      if (!list_.refusal) list_.refusal = "invalid type, expected struct MessageResp";
      return true;
    }
    if (send_time_next_ && in_message_ && depth_ == 4) {
      send_time_next_ = false;
      if (v.type == Value::Int) {
        entry_.send_time = v.i;
      } else if (v.type == Value::Uint &&
                 v.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        entry_.send_time = static_cast<std::int64_t>(v.u);
      } else {
        entry_.send_time = 0;  // null; anything else fails when the record is decoded
      }
    }
    return true;
  }

  // A scalar member of the envelope, checked as parse_api_result checks it.
  bool member(int field, const Value& v) {
    // Unknown members and nulls are skipped, so a null `code` leaves out_.code empty.
    if (field < 0 || v.type == Value::Null) return true;
    switch (field) {
      case 0:
        if (v.type != Value::Bool) return fail("invalid type for `success`, expected a boolean");
        out_.success = v.b;
        return true;
      case 1:
        // Both number kinds are accepted within i32: 406 read as unsigned gives 406 and -1 read as
        // signed gives -1, while 3000000000 fails as an invalid value.
        if (v.type == Value::Uint &&
            v.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
          out_.code = static_cast<std::int32_t>(v.u);
          return true;
        }
        if (v.type == Value::Int && v.i >= std::numeric_limits<std::int32_t>::min() &&
            v.i <= std::numeric_limits<std::int32_t>::max()) {
          out_.code = static_cast<std::int32_t>(v.i);
          return true;
        }
        if (v.type == Value::Int || v.type == Value::Uint)
          return fail("invalid value for `code`, expected i32");
        return fail("invalid type for `code`, expected i32");
      case 2:
      case 3:
        if (v.type != Value::String)
          return fail(fmt::format("invalid type for `{}`, expected a string",
                                  kFields[static_cast<std::size_t>(field)]));
        (field == 2 ? out_.msg : out_.version) = std::move(*v.s);
        return true;
      default:
        // A scalar `data` is present but holds no records.
        data_seen = true;
        list_.refusal = "invalid type, expected a sequence";
        return true;
    }
  }

  bool open(bool array) {
    // depth_ counts open containers: 1 is the envelope, 2 a member's value such as the `data`
    // list, 3 one record, 4 a value inside it such as `message`.
    if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
    if (depth_ == 1) {
      top_array = array;
      return true;
    }
    if (depth_ == 2) {
      // A container as a member's value is a type error for the four scalar members, starts the
      // records for `data`, and is walked but ignored for an unknown member.
      const int field = member_field();
      if (field >= 0 && field != kData)
        return fail(fmt::format("invalid type for `{}`, expected {}",
                                kFields[static_cast<std::size_t>(field)],
                                field == 0   ? "a boolean"
                                : field == 1 ? "i32"
                                             : "a string"));
      if (field == kData) {
        data_seen = true;
        if (array) {
          in_list_ = true;
        } else {
          // A `data` object is refused, but its contents are still parsed, and ignored, because
          // in_list_ stays false.
          list_.refusal = "invalid type: map, expected a sequence";
        }
      }
      return true;
    }
    if (in_list_ && depth_ == 3) {
      // A record starts: its first character is the one just read.
      entry_ = MessageListEntry{};
      // The offset of the record's opening bracket in the body, e.g. 100 when it is the 101st
      // character.
      entry_.begin = static_cast<std::uint64_t>(cursor - 1 - base_);
      record_is_list_ = array;
      message_next_ = false;
      return true;
    }
    if (in_list_ && depth_ == 4 && message_next_) {
      message_next_ = false;
      send_time_next_ = false;
      // Only an object message is searched for sendTime; a list-shaped message names no keys, so
      // the record is decoded whole later.
      in_message_ = !array;
      if (array) record_is_list_ = true;  // its send time is found by decoding it
    }
    return true;
  }

  bool close() {
    if (in_list_ && depth_ == 3) {
      // One past the closing bracket: a record `{}` beginning at 100 ends at 102 and gets size 2.
      const auto end = static_cast<std::uint64_t>(cursor - base_);
      // A record longer than the uint32 maximum cannot be sized, so it is left out and the list
      // refused.
      if (end - entry_.begin > std::numeric_limits<std::uint32_t>::max()) {
        if (!list_.refusal) list_.refusal = "record too large";
      } else {
        entry_.size = static_cast<std::uint32_t>(end - entry_.begin);
        // The index the entry is about to take, so settle_keyless can find it after more entries
        // follow.
        if (record_is_list_) keyless_.push_back(list_.entries.size());
        list_.entries.push_back(entry_);
      }
    } else if (in_message_ && depth_ == 4) {
      in_message_ = false;
    } else if (in_list_ && depth_ == 2) {
      in_list_ = false;
    }
    // Lowered last, because the checks above test the depth of the container being closed.
    --depth_;
    return true;
  }

 public:
  // Records written as lists name their fields by position: decoded whole for the key.
  void settle_keyless() {
    // Stops at the first refusal; a record that fails the strict decode refuses the whole list.
    for (std::size_t i : keyless_) {
      if (list_.refusal) return;
      auto& e = list_.entries[i];
      auto record = json::decode<model::MessageResp>(list_.text_of(e));
      if (!record) {
        list_.refusal = record.error();
        return;
      }
      e.send_time = record->message.send_time.value_or(0);
    }
  }

 private:
  const char* base_;
  MessageListEnvelope& out_;
  MessageListText& list_;
  int depth_ = 0;
  int field_ = -1;
  std::array<bool, 5> seen_{};
  bool in_list_ = false;
  bool in_message_ = false;
  bool message_next_ = false;
  bool send_time_next_ = false;
  bool record_is_list_ = false;
  MessageListEntry entry_;
  std::vector<std::size_t> keyless_;
};

}  // namespace

void MessageListText::sort_by_send_time() {
  auto earlier = [](const MessageListEntry& a, const MessageListEntry& b) {
    return a.send_time < b.send_time;
  };
  // Skips the sort when the list already comes in order; the stable sort keeps list order among
  // equal send times.
  if (!std::is_sorted(entries.begin(), entries.end(), earlier))
    std::stable_sort(entries.begin(), entries.end(), earlier);
}

Result<model::MessageResp, std::string> MessageListText::decode(const MessageListEntry& e) const {
  return json::decode<model::MessageResp>(text_of(e));
}

Result<MessageListEnvelope, HttpError> parse_message_list_envelope(HttpResponse& response) {
  MessageListEnvelope out;
  MessageListText list;
  // Offsets are relative to the body's start, so they stay valid after list is moved into
  // out.data.
  list.body = std::move(response.body);
  const std::string& text = list.body;

  EnvelopeReader reader(text, out, list);
  reader.cursor = text.data();
  CountingIterator first{text.data(), &reader.cursor};
  CountingIterator last{text.data() + text.size(), &reader.cursor};
  bool parsed = false;
  try {
    // The final true makes any content after the envelope a parse error.
    parsed =
        nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    // An exception from the parser becomes the failure unless the reader already noted one.
    reader.failure = reader.failure.value_or(e.what());
  }
  if (!parsed || reader.failure)
    return Err(HttpError::decode(reader.failure.value_or("invalid JSON")));
  // A list envelope needs exactly five values: [true,200,"ok","1"] gives "invalid length 4, …".
  if (reader.top_array && reader.members != kFields.size())
    return Err(HttpError::decode(fmt::format(
        "invalid length {}, expected struct ApiResult with 5 elements", reader.members)));
  // With `data` null or missing, out.data stays empty and no record is decoded.
  if (reader.data_seen) {
    reader.settle_keyless();
    out.data = std::move(list);
  }
  return out;
}

MessageListResult fetch_message_list_blocking(ImRequestClient& client,
                                              const std::string& body_json) {
  // A first synchronisation legitimately runs to hundreds of megabytes; the list is decoded
  // from its text without a tree, so the reply cap for buffered answers does not apply.
  return run_request_flow<MessageListEnvelope>(
      client, ImUrl::GetMsgList, body_json, nullptr,
      [](HttpResponse& r) { return parse_message_list_envelope(r); }, kNoReplyLimit);
}

Awaitable<MessageListResult> fetch_message_list(ImRequestClient& client,
                                                std::optional<nlohmann::json> body) {
  // Written before the await, so the lambda's reference points into the coroutine frame.
  std::string text = body ? json::dump(*body) : std::string("{}");
  co_return co_await blocking([&] { return fetch_message_list_blocking(client, text); });
}

}  // namespace zephyn::im_request_client
