// The headless back end's request lines: the checks every request passes, and the three kinds
// of request (a command invoked, an event emitted, a control request) with their answers.
#include <fmt/format.h>

#include <cstdint>
#include <shared_mutex>
#include <stdexcept>

#include "base/json_write.h"
#include "base/text.h"
#include "shell/bridge_message.h"
#include "shell/headless/headless_backend.h"
#include "shell/headless/line_splitter.h"
#include "shell/heap_release.h"

namespace zephyn::shell {
namespace {

using nlohmann::json;

// Padded standard Base64 of `bytes` appended to `out`, written in place.
void append_base64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  const std::size_t from = out.size();
  const std::size_t length = text::base64_length(bytes.size());
  const std::size_t padded = (length + 3) / 4 * 4;
  out.reserve(from + padded + 2);
  out.resize(from + padded, '=');
  text::base64_encode_into(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      out.data() + from);
}

// The `id` of a line that is not valid JSON only because of bytes that are not UTF-8: those
// bytes read as U+FFFD, and the id counts when none of them fell inside it. Null otherwise.
json readable_id(std::string_view line) {
  if (text::is_utf8(line)) return nullptr;
  const json request = json::parse(text::utf8_lossy_bytewise(line), nullptr, false);
  if (!request.is_object()) return nullptr;
  auto id = request.find("id");
  if (id == request.end() || request_id_too_long(*id)) return nullptr;
  if (id->dump().find("\xEF\xBF\xBD") != std::string::npos) return nullptr;
  return *id;
}

// The keys of a request that have one type wherever they appear, and the text that names it.
// One of another type is the driver's mistake: refused, not read as its default.
struct KeyType {
  const char* key;
  bool (*fits)(const json&);
  const char* type;
};
constexpr KeyType kKeyTypes[] = {
    // A page's origin decides what it may call: one that is not a text is not taken as local.
    {"origin", [](const json& v) { return v.is_string(); }, "a string"},
    {"window", [](const json& v) { return v.is_string(); }, "a string"},
    {"target", [](const json& v) { return v.is_string(); }, "a string"},
    {"control", [](const json& v) { return v.is_string(); }, "a string"},
    // null reads as no arguments, as on the page bridge.
    {"args", [](const json& v) { return v.is_object() || v.is_null(); }, "an object"},
};

// "malformed request: `<key>` must be <type>" for the first key of the wrong type, if any.
std::optional<std::string> wrong_key_type(const json& request) {
  for (const auto& k : kKeyTypes) {
    auto it = request.find(k.key);
    if (it != request.end() && !k.fits(*it))
      return fmt::format("malformed request: `{}` must be {}", k.key, k.type);
  }
  return std::nullopt;
}

// A string reply this long that needs no escape goes out from where it lies, between the
// line's head and tail.
constexpr std::size_t kLongString = std::size_t{64} << 10;

// The answer line of an invocation: {"id","ok"}, {"id","bytes"} or {"error","id"}, in three
// parts written in turn. The reply's own text is the body, where it lies, when it stands in the
// line as it is (raw JSON text, or a long string that needs no escape): the reply is then held
// once, never copied into a line. Otherwise the whole line is the head.
struct ReplyLine {
  std::string head;
  std::string_view body;
  std::string_view tail;  // empty when the head is the whole line
  bool in_parts() const { return !tail.empty(); }
  std::size_t size() const { return head.size() + body.size() + tail.size(); }
};

ReplyLine reply_line(const json& id, const InvokeReply& reply) {
  ReplyLine line;
  if (const auto* bytes = reply ? reply_bytes(*reply) : nullptr) {
    // Bytes as one Base64 text: {"id":..,"bytes":"..."}.
    line.head = "{\"id\":" + write_json(id) + ",\"bytes\":\"";
    append_base64(line.head, *bytes);
    line.head += "\"}";
  } else if (reply) {
    // The line of {"id","ok"} with the reply written straight into it, not copied into
    // a second tree first.
    line.head = "{\"id\":" + write_json(id) + ",\"ok\":";
    if (is_raw_json(*reply)) {
      const auto& text = reply->get_binary();
      line.body = std::string_view(reinterpret_cast<const char*>(text.data()), text.size());
      line.tail = "}";
      return line;
    }
    if (reply->is_string()) {
      const auto& text = reply->get_ref<const std::string&>();
      if (text.size() >= kLongString && zephyn::json::string_as_is(text)) {
        line.head += '"';
        line.body = text;
        line.tail = "\"}";
        return line;
      }
      // Room for the string up front: it is then copied once, not again each time the line
      // outgrows its buffer.
      line.head.reserve(line.head.size() + text.size() + 3);
    }
    write_json_to(line.head, *reply);
    line.head += '}';
  } else {
    line.head = write_json({{"id", id}, {"error", reply.error()}});
  }
  return line;
}

}  // namespace

json HeadlessBackend::answer_id(const Request& r) {
  const json& request = r.parsed.value;
  if (r.oversized > 0) return nullptr;
  if (!request.is_object()) return readable_id(r.line);
  auto id = request.find("id");
  if (id == request.end() || request_id_too_long(*id)) return nullptr;
  // What was kept of a nested id may have been cut: only a plain id is echoed.
  if (r.parsed.too_deep && id->is_structured()) return nullptr;
  return *id;
}

HeadlessBackend::Request HeadlessBackend::read_request(std::string_view line) {
  Request r;
  r.parsed = parse_outside_json(line);
  // The text is only read again to answer a line that is no object.
  if (!r.parsed.value.is_object()) r.line = std::string(line);
  return r;
}

void HeadlessBackend::handle_request(App& app, Request& r) {
  if (r.oversized > 0) {
    write({{"id", nullptr}, {"error", oversized_text(r.oversized)}});
    return;
  }
  OutsideJson& parsed = r.parsed;
  json request = std::move(parsed.value);
  if (!request.is_object()) {
    write({{"id", readable_id(r.line)},
           {"error", "malformed request: expected one JSON object per line"}});
    return;
  }
  // A long id is refused and never echoed: each answer would copy it again.
  if (auto it = request.find("id"); it != request.end() && request_id_too_long(*it)) {
    write({{"id", nullptr}, {"error", request_id_too_long_text()}});
    return;
  }
  json id = request.value("id", json(nullptr));
  if (parsed.too_deep) {
    // What was kept of a nested id may have been cut: only a plain id is echoed.
    write({{"id", id.is_structured() ? json(nullptr) : id},
           {"error", fmt::format("malformed request: {}", too_deep_text())}});
    return;
  }
  if (auto wrong = wrong_key_type(request)) return write({{"id", id}, {"error", *wrong}});

  if (auto cmd = request.find("cmd"); cmd != request.end()) {
    if (!cmd->is_string()) return write({{"id", id}, {"error", "`cmd` must be a string"}});
    return invoke_command(app, request, id);
  }
  if (auto ev = request.find("emit"); ev != request.end()) {
    if (!ev->is_string()) return write({{"id", id}, {"error", "`emit` must be a string"}});
    return emit_event(app, request, id);
  }

  if (request.contains("control")) {
    // A field of the wrong type is the driver's mistake: answer it, keep running.
    try {
      handle_control(app, request, id);
    } catch (const nlohmann::json::exception& e) {
      write({{"id", id}, {"error", fmt::format("malformed request: {}", e.what())}});
    } catch (const std::range_error& e) {
      write({{"id", id}, {"error", fmt::format("malformed request: {}", e.what())}});
    }
    return;
  }
  write({{"id", id}, {"error", "unknown request: expected `cmd`, `emit` or `control`"}});
}

void HeadlessBackend::invoke_command(App& app, json& request, const json& id) {
  auto str = [&](const char* key, std::string fallback) {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  Invocation inv;
  inv.command = request["cmd"].get<std::string>();
  // Moved, not copied: the request is not looked at again.
  if (auto args = request.find("args"); args != request.end() && !args->is_null())
    inv.args = std::move(*args);
  else
    inv.args = json::object();
  inv.window_label = str("window", "login");
  inv.webview_label = inv.window_label;
  std::string origin = str("origin", "local");
  inv.origin = origin == "local" ? Origin::local() : Origin::remote(origin);
  ++pending_replies_;
  std::weak_ptr<Inbox> inbox = inbox_;
  inv.responder = Responder(inv.command, [this, id, inbox](InvokeReply reply) {
    auto alive = inbox.lock();
    if (!alive) return;
    // The line is made before any lock is taken: a large reply written out by a pool
    // thread must not keep the main thread or the reader waiting.
    ReplyLine line = reply_line(id, reply);
    // A reply the line does not point into goes before the line is written.
    if (!line.in_parts()) reply = InvokeReply(nullptr);
    {
      // Held while writing so that the back end cannot go away under a late reply.
      std::shared_lock writing(alive->writers);
      {
        std::lock_guard lock(alive->mu);
        if (alive->backend_gone) return;
      }
      if (line.in_parts())
        write_line(line.head, line.body, line.tail);
      else
        write_line(line.head);
      const std::size_t sent = line.size();
      std::string().swap(line.head);
      line.body = {};
      reply = InvokeReply(nullptr);
      release_heap_after_sending(sent);
      std::lock_guard lock(alive->mu);
      // Only the end of input waits for the last reply: the main loop is not woken for
      // every reply. An end that comes later looks at the count itself.
      if (--pending_replies_ == 0 && alive->input_ended) {
        alive->queue.push_back({[this] { maybe_finish_input(); }, nullptr});
        alive->wake_locked();
      }
    }
  });
  inv.channel_sink = [this, inbox = std::weak_ptr<Inbox>(inbox_)](std::uint64_t channel,
                                                                  const json& message) {
    auto alive = inbox.lock();
    if (!alive) return false;
    const std::string line = write_json({{"channel", channel}, {"message", message}});
    std::shared_lock writing(alive->writers);
    {
      std::lock_guard lock(alive->mu);
      if (alive->backend_gone) return false;
    }
    write_line(line);
    return true;
  };
  app.handle_invocation(std::move(inv));
}

void HeadlessBackend::emit_event(App& app, const json& request, const json& id) {
  auto str = [&](const char* key, std::string fallback) {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  std::string source = str("window", "login");
  EventTarget target = EventTarget::any();
  if (auto t = request.find("target"); t != request.end() && *t != "*") {
    target = EventTarget::window(t->get<std::string>());
  }
  auto r = app.emit_from_page(source, target, request["emit"].get<std::string>(),
                              request.value("payload", json(nullptr)));
  if (r)
    write({{"id", id}, {"ok", nullptr}});
  else
    write({{"id", id}, {"error", r.error()}});
}

}  // namespace zephyn::shell
