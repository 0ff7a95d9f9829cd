#include "shell/ipc.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/json_decode.h"
#include "base/json_parse.h"
#include "base/json_write.h"
#include "base/text.h"
#include "shell/byte_array.h"

namespace zephyn::shell {

struct Responder::State {
  std::string command;
  Sink sink;
  std::atomic<bool> replied{false};

  bool send(InvokeReply reply) {
    if (replied.exchange(true)) return false;
    if (sink) sink(std::move(reply));
    return true;
  }
  // A task that was aborted or lost its invocation must not leave the page waiting.
  ~State() {
    if (!replied.load()) send(InvokeReply(Err(dropped_reply_text(command))));
  }
};

Responder::Responder(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

bool Responder::reply(InvokeReply reply) const { return state_ && state_->send(std::move(reply)); }

bool Responder::replied() const { return state_ && state_->replied.load(); }

namespace {

// The binary subtypes that mark raw JSON text and replied bytes; no other binary value
// crosses the bridge.
constexpr std::uint64_t kRawJsonSubtype = 0x4a;
constexpr std::uint64_t kBytesSubtype = 0x42;

// What dump(-1, ' ', false, replace) gives, written straight onto `out` without a string of
// its own: event payloads carry whole chat messages.
void dump_onto(std::string& out, const nlohmann::json& v) {
  using nlohmann::json;
  nlohmann::detail::serializer<json> s(nlohmann::detail::output_adapter<char>(out), ' ',
                                       json::error_handler_t::replace);
  s.dump(v, false, false, 0);
}

// nlohmann's replace form of a text that is not UTF-8, handed to `out` as it is written.
void dump_string_onto(nlohmann::detail::output_adapter_t<char> out, std::string_view text) {
  using nlohmann::json;
  nlohmann::detail::serializer<json> s(std::move(out), ' ', json::error_handler_t::replace);
  s.dump(json(std::string(text)), false, false, 0);
}

// Counts what the serializer writes, keeping none of it.
struct CountingOutput : nlohmann::detail::output_adapter_protocol<char> {
  std::size_t size = 0;
  void write_character(char) override { ++size; }
  void write_characters(const char*, std::size_t n) override { size += n; }
};

// Writes what the serializer writes into room measured before (json_string_size).
struct RoomOutput : nlohmann::detail::output_adapter_protocol<char> {
  char* at;
  explicit RoomOutput(char* from) : at(from) {}
  void write_character(char c) override { *at++ = c; }
  void write_characters(const char* p, std::size_t n) override {
    std::memcpy(at, p, n);
    at += n;
  }
};

// Whether every byte of `s` belongs to a valid UTF-8 sequence, as nlohmann's decoder reads it.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // ASCII eight bytes at a time.
    std::uint64_t w;
    if (i + 8 <= s.size() && (std::memcpy(&w, s.data() + i, 8), (w & 0x8080808080808080ULL) == 0)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = text::utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Strings, integers and the literals are written here; a serializer (made per value) is kept
// for floating-point numbers and for text that is not UTF-8, whose forms are nlohmann's own.
void write_scalar(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      append_json_string(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::number_integer:
      json::write_int(out, v.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      json::write_uint(out, v.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::null:
      out += "null";
      return;
    case nlohmann::json::value_t::binary: {
      const auto& b = v.get_binary();
      if (b.has_subtype() && b.subtype() == kRawJsonSubtype) {
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
      } else if (b.has_subtype() && b.subtype() == kBytesSubtype) {
        append_byte_array(out, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      } else {
        out += v.dump();
      }
      return;
    }
    default:
      dump_onto(out, v);
  }
}

// Iterative, with an explicit stack of open containers: a value of any depth is written
// without using the call stack.
void write_to(std::string& out, const nlohmann::json& root) {
  using nlohmann::json;
  struct Open {
    const json* container;
    json::const_iterator next;
    bool first = true;
  };
  std::vector<Open> stack;
  auto begin = [&](const json& v) {
    if (!v.is_structured()) return write_scalar(out, v);
    out.push_back(v.is_object() ? '{' : '[');
    stack.push_back({&v, v.cbegin()});
  };
  begin(root);
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.next == top.container->cend()) {
      out.push_back(top.container->is_object() ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (!top.first) out.push_back(',');
    top.first = false;
    const auto item = top.next++;
    if (top.container->is_object()) {
      append_json_string(out, item.key());
      out.push_back(':');
    }
    begin(*item);  // may grow the stack: `top` is not used after this
  }
}

// Makes the value nlohmann's parse with a depth callback makes (a container opened at the
// depth limit left out with all it holds, key and all), from the parser's events, but takes
// each text from the parser instead of copying it: a line holding a long text costs one copy of
// it less.
class OutsideBuilder {
 public:
  using json = nlohmann::json;
  // The texts decoded ahead, each with its place among the text tokens (keys and values, in
  // the order they are written); the parser saw them empty.
  using Decoded = std::vector<std::pair<std::size_t, std::string>>;
  explicit OutsideBuilder(bool& too_deep, Decoded* decoded = nullptr)
      : too_deep_(too_deep), decoded_(decoded) {}
  json root;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(std::int64_t v) { return put(v); }
  bool number_unsigned(std::uint64_t v) { return put(v); }
  bool number_float(double v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(take(v))); }
  bool binary(json::binary_t& v) { return put(std::move(v)); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool key(std::string& k) {
    take(k);
    if (skipping_ == 0) key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // The text token just read, or the one decoded ahead in its place.
  std::string& take(std::string& v) {
    if (decoded_ && next_ < decoded_->size() && (*decoded_)[next_].first == tokens_)
      v = std::move((*decoded_)[next_++].second);
    ++tokens_;
    return v;
  }
  // Puts the value where the next one goes: the root, the end of the open array, or the open
  // object's member under the last key (a repeated key keeps its last value).
  json* place(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    json& slot = parent.get_ref<json::object_t&>()[key_];
    slot = std::move(v);
    return &slot;
  }
  template <class V>
  bool put(V&& v) {
    if (skipping_ == 0) place(json(std::forward<V>(v)));
    return true;
  }
  bool open(json container) {
    if (skipping_ == 0 && stack_.size() < static_cast<std::size_t>(zephyn::json::kMaxDepth)) {
      // Only the open containers are pointed at: an array grows only while it is the last one.
      stack_.push_back(place(std::move(container)));
      return true;
    }
    if (skipping_++ == 0) {
      too_deep_ = true;
      // The member goes with its value, also a value an earlier repeat of its key gave.
      if (json& parent = *stack_.back(); parent.is_object()) parent.erase(key_);
    }
    return true;
  }
  bool close() {
    if (skipping_ > 0)
      --skipping_;
    else
      stack_.pop_back();
    return true;
  }

  bool& too_deep_;
  Decoded* decoded_;
  std::size_t next_ = 0;    // the next of decoded_
  std::size_t tokens_ = 0;  // text tokens read so far
  std::vector<json*> stack_;
  std::string key_;
  std::size_t skipping_ = 0;  // containers open inside the one left out
};

// The text between a string token's quotes, decoded as the parser would; nullopt wherever it
// might not agree (a bad escape, a control character, bytes that are not UTF-8), when the parser
// reads it itself.
std::optional<std::string> decode_json_text(std::string_view raw) {
  auto hex4 = [&](std::size_t at) -> std::optional<unsigned> {
    if (at + 4 > raw.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = raw[k];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  };
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  for (;;) {
    // Plain bytes up to the next escape: a backslash never falls inside a UTF-8 sequence.
    const std::size_t escape = raw.find('\\', i);
    const std::string_view run =
        raw.substr(i, escape == std::string_view::npos ? escape : escape - i);
    for (const unsigned char c : run)
      if (c < 0x20) return std::nullopt;
    if (!text::is_utf8(run)) return std::nullopt;
    out.append(run);
    if (escape == std::string_view::npos) return out;
    i = escape + 2;
    if (i > raw.size()) return std::nullopt;
    switch (raw[escape + 1]) {
      case '"':
        out += '"';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '/':
        out += '/';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'u':
        break;
      default:
        return std::nullopt;
    }
    auto unit = hex4(i);
    if (!unit) return std::nullopt;
    i += 4;
    unsigned cp = *unit;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 2 > raw.size() || raw[i] != '\\' || raw[i + 1] != 'u') return std::nullopt;
      auto low = hex4(i + 2);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
      i += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    text::append_utf8(out, cp);
  }
}

// Texts this long are decoded ahead of the parser, which would hold two more copies of each
// (what it reads, and the raw characters it keeps for its error messages) while it reads it.
constexpr std::size_t kLongText = std::size_t{64} << 10;

// The value of a text with long string tokens: those decoded here, the rest parsed with them
// left empty. nullopt when there are none, or when one may not decode as the parser would.
std::optional<OutsideJson> parse_with_long_texts(std::string_view text) {
  OutsideBuilder::Decoded decoded;
  std::string rest;
  std::size_t ordinal = 0, copied = 0;
  for (std::size_t open = text.find('"'); open != std::string_view::npos;
       open = text.find('"', open)) {
    std::size_t close = open + 1;
    for (;;) {
      close = text.find_first_of("\"\\", close);
      if (close == std::string_view::npos) return std::nullopt;
      if (text[close] == '"') break;
      close += 2;
    }
    const std::string_view raw = text.substr(open + 1, close - open - 1);
    if (raw.size() >= kLongText) {
      auto value = decode_json_text(raw);
      if (!value) return std::nullopt;
      rest.append(text.substr(copied, open + 1 - copied));
      copied = close;
      decoded.emplace_back(ordinal, std::move(*value));
    }
    ++ordinal;
    open = close + 1;
  }
  if (decoded.empty()) return std::nullopt;
  rest.append(text.substr(copied));
  OutsideJson out;
  OutsideBuilder built(out.too_deep, &decoded);
  if (nlohmann::json::sax_parse(rest.begin(), rest.end(), &built))
    out.value = std::move(built.root);
  else
    out.value = nlohmann::json(nlohmann::json::value_t::discarded);
  return out;
}

}  // namespace

OutsideJson parse_outside_json(std::string_view text) {
  using nlohmann::json;
  OutsideJson out;
  if (auto fast = zephyn::json::parse_json_text(text, zephyn::json::kMaxDepth)) {
    out.value = std::move(*fast);
    return out;
  }
  if (text.size() >= kLongText) {
    if (auto long_texts = parse_with_long_texts(text)) return std::move(*long_texts);
  }
  OutsideBuilder built(out.too_deep);
  if (json::sax_parse(text.begin(), text.end(), &built))
    out.value = std::move(built.root);
  else
    out.value = json(json::value_t::discarded);
  return out;
}

std::string too_deep_text() {
  return fmt::format("nested deeper than {} levels", zephyn::json::kMaxDepth);
}

nlohmann::json raw_json(std::string text) {
  return nlohmann::json::binary(nlohmann::json::binary_t::container_type(text.begin(), text.end()),
                                kRawJsonSubtype);
}

nlohmann::json raw_json(std::vector<std::uint8_t> text) {
  return nlohmann::json::binary(std::move(text), kRawJsonSubtype);
}

nlohmann::json byte_reply(std::vector<std::uint8_t> bytes) {
  return nlohmann::json::binary(std::move(bytes), kBytesSubtype);
}

const std::vector<std::uint8_t>* reply_bytes(const nlohmann::json& value) {
  if (!value.is_binary()) return nullptr;
  const auto& b = value.get_binary();
  return b.has_subtype() && b.subtype() == kBytesSubtype ? &b : nullptr;
}

std::vector<std::uint8_t>* reply_bytes(nlohmann::json& value) {
  if (!value.is_binary()) return nullptr;
  auto& b = value.get_binary();
  return b.has_subtype() && b.subtype() == kBytesSubtype ? &b : nullptr;
}

void append_json_string(std::string& out, std::string_view text) {
  if (valid_utf8(text))
    json::write_string(out, text);
  else
    dump_onto(out, nlohmann::json(std::string(text)));
}

std::size_t json_string_size(std::string_view text) {
  if (valid_utf8(text)) return json::string_size(text);
  auto counted = std::make_shared<CountingOutput>();
  dump_string_onto(counted, text);
  return counted->size;
}

char* write_json_string(char* out, std::string_view text) {
  if (valid_utf8(text)) return json::write_string(out, text);
  auto room = std::make_shared<RoomOutput>(out);
  dump_string_onto(room, text);
  return room->at;
}

bool is_raw_json(const nlohmann::json& value) {
  if (!value.is_binary()) return false;
  const auto& b = value.get_binary();
  return b.has_subtype() && b.subtype() == kRawJsonSubtype;
}

std::string write_json(const nlohmann::json& value) {
  std::string out;
  write_to(out, value);
  return out;
}

void write_json_to(std::string& out, const nlohmann::json& value) { write_to(out, value); }

std::string dropped_reply_text(std::string_view command) {
  return fmt::format("command {} ended without a reply", command);
}

std::optional<std::uint64_t> channel_ref(const nlohmann::json& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto it = value.find(kChannelKey);
  if (it == value.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto n = it->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

std::string Invocation::missing_key_text(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string Invocation::arg_error(std::string_view key, std::string_view cause) const {
  if (!args.is_object() || !args.contains(key)) return missing_key_text(key);
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

Result<Channel, std::string> Invocation::channel(std::string_view key) const {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end()) return Err(missing_key_text(key));
  auto id = channel_ref(*it);
  if (!id) return Err(arg_error(key, "expected a channel reference"));
  return Channel(*id, channel_sink);
}

std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  name.remove_prefix(prefix.size());
  auto bar = name.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return PluginCommand{name.substr(0, bar), name.substr(bar + 1)};
}

std::string command_not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

std::string command_not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

std::string not_available_text(std::string_view module, std::string_view command) {
  return fmt::format("{}.{} is not available on this platform", module, command);
}

}  // namespace zephyn::shell
