// The IPC bridge between a webview's page and the native side: invocations of named
// commands, answered exactly once, and channels on which a command posts messages after
// its reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zephyn::shell {

// Where the calling page came from, as the back end saw it (never what the page claims).
struct Origin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url;  // the page's URL when known

  static Origin local(std::string url = {}) { return {Kind::Local, std::move(url)}; }
  static Origin remote(std::string url) { return {Kind::Remote, std::move(url)}; }
  bool is_local() const { return kind == Kind::Local; }
};

// JSON that comes from outside the program (protocol lines, page messages, script results):
// arrays and objects nested deeper than the base kit's limit are left out while parsing, so no
// later copy or writer of the value recurses without bound. `value` is discarded for text that
// is not JSON; `too_deep` tells that something was left out and the input must be refused.
struct OutsideJson {
  nlohmann::json value;
  bool too_deep = false;
};
OutsideJson parse_outside_json(std::string_view text);
// "nested deeper than 128 levels".
std::string too_deep_text();

// A value already written as JSON text (a record in its declared field order), carried
// inside a JSON value until it is written out; anywhere in a reply, event payload or
// channel message. Back ends write every value with write_json().
nlohmann::json raw_json(std::string text);
// The same from bytes already in a buffer of the value's own kind: taken over, not copied.
nlohmann::json raw_json(std::vector<std::uint8_t> text);
// Whether `value` is such a text (and so is written out as it stands).
bool is_raw_json(const nlohmann::json& value);
// Writes a value compactly, splicing raw JSON texts in place.
std::string write_json(const nlohmann::json& value);
// The same, appended to `out` (a large reply is then written into its line once).
void write_json_to(std::string& out, const nlohmann::json& value);

// Bytes replied as they are rather than as an array of byte numbers: each back end hands them
// to the page whole (a GTK page's promise gets a Uint8Array, the headless protocol a Base64
// text). The buffer is taken over, not copied. Anywhere else (inside another value, in a
// channel message) write_json() writes them as the array of numbers "[b0,b1,...]".
nlohmann::json byte_reply(std::vector<std::uint8_t> bytes);
// The bytes of such a reply; nullptr for any other value.
const std::vector<std::uint8_t>* reply_bytes(const nlohmann::json& value);
std::vector<std::uint8_t>* reply_bytes(nlohmann::json& value);

// Appends `text` as a JSON string, byte for byte as write_json() writes a string value (bytes
// that are not UTF-8 included), without making a value of it first.
void append_json_string(std::string& out, std::string_view text);
// The number of bytes append_json_string appends for `text`, found without writing them: a
// reply with a cap is measured before it takes any room.
std::size_t json_string_size(std::string_view text);
// Writes what append_json_string appends into `out`, which has room for exactly
// json_string_size(text) bytes; returns the end of what was written.
char* write_json_string(char* out, std::string_view text);

// A reply: the value the page's promise resolves with, or the text it is rejected with.
using InvokeReply = Result<nlohmann::json, std::string>;

// Sends the one reply of an invocation. Copies share the same reply: the first reply sent
// through any copy counts and later ones are dropped. When the last copy goes away without
// a reply, the page is told so instead of waiting for ever. Safe to use from any thread.
class Responder {
 public:
  using Sink = std::function<void(InvokeReply)>;

  Responder() = default;
  Responder(std::string command, Sink sink);

  bool resolve(nlohmann::json value) const { return reply(InvokeReply(std::move(value))); }
  bool reject(std::string text) const { return reply(InvokeReply(Err(std::move(text)))); }
  // Null when `done` succeeded, else its error text.
  bool finish(const Result<void, std::string>& done) const {
    return done ? resolve(nullptr) : reject(done.error());
  }
  // True when this was the invocation's first reply and so was sent.
  bool reply(InvokeReply reply) const;
  bool replied() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The text sent when an invocation is dropped without a reply.
std::string dropped_reply_text(std::string_view command);

// Delivers one channel message to the page that owns the channel; false once the page or
// the channel is gone.
using ChannelSink = std::function<bool(std::uint64_t channel_id, const nlohmann::json& message)>;

// A channel the page passed as a command argument. Its wire form inside the arguments is
// the object {"__channel": <id>}.
class Channel {
 public:
  Channel() = default;
  Channel(std::uint64_t id, ChannelSink sink) : id_(id), sink_(std::move(sink)) {}

  std::uint64_t id() const { return id_; }
  bool send(const nlohmann::json& message) const { return sink_ && sink_(id_, message); }

 private:
  std::uint64_t id_ = 0;
  ChannelSink sink_;
};

inline constexpr std::string_view kChannelKey = "__channel";

// The channel id when `value` is a channel reference.
std::optional<std::uint64_t> channel_ref(const nlohmann::json& value);

// One call from a page.
struct Invocation {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::string window_label;
  std::string webview_label;
  Origin origin;
  Responder responder;
  ChannelSink channel_sink;

  // The channel passed under `key`, or the argument error naming key and command.
  Result<Channel, std::string> channel(std::string_view key) const;
  // The refusal of this command for its argument `key`, the one rule every module follows:
  // "command <command> missing required key <key>" when the key is absent, and
  // "invalid args `<key>` for command `<command>`: <cause>" when it is there but malformed.
  std::string arg_error(std::string_view key, std::string_view cause) const;
  // The refusal for an absent argument `key`.
  std::string missing_key_text(std::string_view key) const;
  // Argument `key` decoded as T, refused by the rule of arg_error; an absent key gives an
  // empty T when T is a std::optional. Defined in shell/invocation_args.h.
  template <class T>
  Result<T, std::string> arg(std::string_view key) const;
};

// "plugin:<module>|<command>" split into its two names; nullopt for any other name.
struct PluginCommand {
  std::string_view module;
  std::string_view command;
};
std::optional<PluginCommand> parse_plugin_command(std::string_view name);

// The rejection texts of the bridge itself.
std::string command_not_found_text(std::string_view command);    // "Command {} not found"
std::string command_not_allowed_text(std::string_view command);  // "Command {} not allowed by ACL"
std::string not_available_text(std::string_view module, std::string_view command);

}  // namespace zephyn::shell
