#include "shell/headless/headless_backend.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "base/text.h"
#include "shell/bridge_message.h"
#include "shell/headless/headless_window.h"
#include "shell/headless/line_splitter.h"
#include "shell/heap_release.h"
#include "shell/menu.h"
#include "shell/tray_base.h"

namespace zephyn::shell {
namespace {

using nlohmann::json;

class HeadlessTray : public TrayBase {
 public:
  explicit HeadlessTray(const TrayOptions& o) : TrayBase(o) { note_icon(o.icon.has_value()); }
  Result<std::optional<TrayRect>, std::string> rect() const override {
    std::lock_guard lock(mu_);
    return rect_;
  }
  // The rectangle a driver gave with its last tray event.
  void set_rect(std::optional<TrayRect> rect) {
    std::lock_guard lock(mu_);
    rect_ = std::move(rect);
  }
  json state_json() const {
    const State s = state();
    json out{{"id", id()},
             {"tooltip", s.tooltip ? json(*s.tooltip) : json(nullptr)},
             {"hasIcon", s.has_icon},
             {"visible", s.visible}};
    // What only icons made by a page have, when they have it.
    if (s.title) out["title"] = *s.title;
    if (s.menu && !s.menu->closed()) {
      out["menu"] = s.menu->id();
      out["menuOnLeftClick"] = s.menu_on_left_click;
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::optional<TrayRect> rect_;
};

std::optional<TrayIconEvent::Kind> tray_kind(std::string_view s) {
  if (s == "click") return TrayIconEvent::Kind::Click;
  if (s == "double-click") return TrayIconEvent::Kind::DoubleClick;
  if (s == "enter") return TrayIconEvent::Kind::Enter;
  if (s == "move") return TrayIconEvent::Kind::Move;
  if (s == "leave") return TrayIconEvent::Kind::Leave;
  return std::nullopt;
}

double number_of(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : 0;
}

// The integer under `key` (`fallback` when absent), as the driver wrote it; a fraction is cut
// as before. A number that T cannot hold is refused rather than converted: the conversion
// would be undefined. Another type is refused naming the key; both are answered as malformed.
template <class T>
T integer_of(const json& o, const char* key, T fallback) {
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  if (!it->is_number()) throw std::range_error(fmt::format("`{}` must be a number", key));
  using Limits = std::numeric_limits<T>;
  bool fits = true;
  if (it->is_number_unsigned()) {
    fits = it->get<std::uint64_t>() <= static_cast<std::uint64_t>(Limits::max());
  } else if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    fits = v >= static_cast<std::int64_t>(Limits::min()) &&
           (v < 0 || static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(Limits::max()));
  } else if (it->is_number_float()) {
    // Every value strictly between min - 1 and max + 1 truncates into range.
    const double v = it->get<double>();
    fits = v > static_cast<double>(Limits::min()) - 1.0 &&
           v < static_cast<double>(Limits::max()) + 1.0;
  }
  if (!fits) throw std::range_error(fmt::format("`{}` is out of range", key));
  return it->get<T>();
}

// The `rect` of a tray_event request: physical integers, or fractions with "unit":"logical".
std::optional<TrayRect> tray_rect(const json& request) {
  auto it = request.find("rect");
  if (it == request.end() || !it->is_object()) return std::nullopt;
  const json& r = *it;
  if (r.value("unit", std::string("physical")) == "logical") {
    return TrayRect{LogicalPosition{number_of(r, "x"), number_of(r, "y")},
                    LogicalSize{number_of(r, "width"), number_of(r, "height")}};
  }
  return TrayRect{PhysicalPosition{integer_of(r, "x", 0), integer_of(r, "y", 0)},
                  PhysicalSize{integer_of(r, "width", 0u), integer_of(r, "height", 0u)}};
}

// The `id` of a line that is not valid JSON only because of bytes that are not UTF-8: those
// bytes read as U+FFFD, and the id counts when none of them fell inside it. Null otherwise.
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

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

std::string oversized_text(std::size_t cap) {
  return fmt::format("malformed request: line longer than {} bytes", cap);
}

}  // namespace

// ---------------------------------------------------------------- Inbox

HeadlessBackend::Inbox::~Inbox() {
  if (wake_fd >= 0) ::close(wake_fd);
}

void HeadlessBackend::Inbox::wake_locked() {
  cv.notify_all();
  if (polling) {
    // Once per wait: the loop clears the flag when it wakes.
    polling = false;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
  }
}

bool HeadlessBackend::Inbox::read_in_loop(int fd, std::size_t cap) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return false;
  std::lock_guard lock(mu);
  wake_fd = wake;
  input_fd = fd;
  input_cap = cap;
  return true;
}

void HeadlessBackend::Inbox::push_line(std::string line) {
  std::vector<std::string> one;
  one.push_back(std::move(line));
  push_lines(std::move(one));
}

void HeadlessBackend::Inbox::push_lines(std::vector<std::string> lines) {
  if (lines.empty()) return;
  // Parsed here, on the caller's thread, before the main loop sees them: the main loop is left
  // with routing and dispatching, and reading the next lines overlaps with handling these.
  std::vector<Request> requests;
  requests.reserve(lines.size());
  for (auto& line : lines) {
    if (blank(line)) continue;
    Request r;
    r.parsed = parse_outside_json(line);
    // The text is only read again to answer a line that is no object.
    if (!r.parsed.value.is_object()) r.line = std::move(line);
    requests.push_back(std::move(r));
  }
  std::lock_guard lock(mu);
  if (backend_gone || input_ended) return;
  for (auto& r : requests) queue.push_back({{}, std::make_shared<Request>(std::move(r))});
  wake_locked();
}

void HeadlessBackend::Inbox::push_oversized(std::size_t cap) {
  auto r = std::make_shared<Request>();
  r->oversized = cap;
  std::lock_guard lock(mu);
  if (backend_gone || input_ended) return;
  queue.push_back({{}, std::move(r)});
  wake_locked();
}

void HeadlessBackend::Inbox::close() {
  std::lock_guard lock(mu);
  if (backend_gone || input_ended) return;
  input_ended = true;
  HeadlessBackend* b = backend;
  queue.push_back({[b] { b->maybe_finish_input(); }, nullptr});
  wake_locked();
}

// ---------------------------------------------------------------- HeadlessBackend

HeadlessBackend::HeadlessBackend(LineWriter out, LineWriter soon, bool concurrent)
    : out_(std::move(out)),
      soon_(std::move(soon)),
      concurrent_(concurrent),
      inbox_(std::make_shared<Inbox>()) {
  inbox_->backend = this;
}

HeadlessBackend::~HeadlessBackend() {
  // Waits for a reply being written from another thread; later ones see the flag.
  std::unique_lock writing(inbox_->writers);
  std::lock_guard lock(inbox_->mu);
  inbox_->backend_gone = true;
  inbox_->queue.clear();
}

int HeadlessBackend::run(App& app, std::function<void()> on_ready) {
  main_thread_ = std::this_thread::get_id();
  app_ = &app;
  on_ready();
  if (start_error_) {
    std::deque<Inbox::Job> waiting;
    {
      std::lock_guard lock(inbox_->mu);
      waiting.swap(inbox_->queue);
    }
    answer_waiting(std::move(waiting), *start_error_);
    std::lock_guard lock(inbox_->mu);
    return exit_code_.value_or(1);
  }
  // Everything queued is taken at once: a burst of posts costs one lock and one wake-up, not
  // one per job. The jobs still run one at a time in order, and none runs after exit().
  std::deque<Inbox::Job> jobs;
  // Standard input is read here, between the jobs, rather than on a thread of its own: a
  // request reaches its handler with no hand-over between threads, and the value parsed from
  // it is made and freed on the same thread.
  std::vector<char> buf;
  std::optional<LineSplitter> lines;
  for (;;) {
    int input = -1, wake = -1;
    bool wait_for_input = false;
    {
      std::unique_lock lock(inbox_->mu);
      if (inbox_->input_fd < 0)
        inbox_->cv.wait(lock, [&] { return exit_code_.has_value() || !inbox_->queue.empty(); });
      if (exit_code_) return *exit_code_;
      jobs.swap(inbox_->queue);
      if (inbox_->input_fd >= 0) {
        input = inbox_->input_fd;
        wake = inbox_->wake_fd;
        // Only an idle loop sleeps in poll(); with jobs to run, input is only looked at.
        wait_for_input = jobs.empty();
        inbox_->polling = wait_for_input;
        if (!lines) lines.emplace(inbox_->input_cap);
      }
    }
    while (!jobs.empty()) {
      if (exiting_.load(std::memory_order_acquire)) {
        jobs.clear();
        break;
      }
      Inbox::Job job = std::move(jobs.front());
      jobs.pop_front();
      if (job.request)
        handle_request(app, *job.request);
      else
        job.run();
    }
    // Input is looked at after every batch of jobs, so work that keeps posting more work
    // cannot keep requests waiting.
    if (input < 0) continue;
    pollfd waits[2] = {{input, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(waits, 2, wait_for_input ? -1 : 0);
    if (wait_for_input) {
      std::lock_guard lock(inbox_->mu);
      inbox_->polling = false;
    }
    if (ready <= 0) continue;  // interrupted: look again
    if (waits[1].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t n = ::read(wake, &count, sizeof count);
    }
    if (waits[0].revents == 0) continue;
    // Whatever has arrived, not a full buffer: a request must not wait for the next one.
    buf.resize(65536);
    const ssize_t n = ::read(input, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    const std::size_t cap = inbox_->input_cap;
    auto line = [&](std::string_view text) { handle_line(app, text); };
    auto oversized = [&] {
      if (!exiting_.load(std::memory_order_acquire))
        write({{"id", nullptr}, {"error", oversized_text(cap)}});
    };
    if (n > 0) {
      lines->feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), line, oversized);
      continue;
    }
    lines->finish(line, oversized);
    {
      std::lock_guard lock(inbox_->mu);
      inbox_->input_fd = -1;
      if (inbox_->input_ended) continue;
      inbox_->input_ended = true;
    }
    maybe_finish_input();
  }
}

void HeadlessBackend::handle_line(App& app, std::string_view line) {
  if (exiting_.load(std::memory_order_acquire) || blank(line)) return;
  Request r;
  r.parsed = parse_outside_json(line);
  // The text is only read again to answer a line that is no object.
  if (!r.parsed.value.is_object()) r.line = std::string(line);
  handle_request(app, r);
}

void HeadlessBackend::exit(int code) {
  std::lock_guard lock(inbox_->mu);
  if (!exit_code_) exit_code_ = code;
  exiting_.store(true, std::memory_order_release);
  inbox_->wake_locked();
}

void HeadlessBackend::end_start(int code, const std::string& text) {
  start_error_ = text;
  exit(code);
}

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

void HeadlessBackend::answer_waiting(std::deque<Inbox::Job> jobs, const std::string& text) {
  for (const auto& job : jobs) {
    if (job.request) write({{"id", answer_id(*job.request)}, {"error", text}});
  }
  int input;
  std::size_t cap;
  {
    std::lock_guard lock(inbox_->mu);
    input = inbox_->input_fd;
    cap = inbox_->input_cap;
  }
  if (input < 0) return;
  // Only what is there already: the program does not wait for more.
  LineSplitter lines(cap);
  auto line = [&](std::string_view bytes) {
    if (blank(bytes)) return;
    Request r;
    r.parsed = parse_outside_json(bytes);
    if (!r.parsed.value.is_object()) r.line = std::string(bytes);
    write({{"id", answer_id(r)}, {"error", text}});
  };
  auto oversized = [&] { write({{"id", nullptr}, {"error", text}}); };
  std::vector<char> buf(65536);
  for (;;) {
    pollfd p{input, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || p.revents == 0) break;
    const ssize_t n = ::read(input, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lines.finish(line, oversized);
      break;
    }
    lines.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), line, oversized);
  }
}

void HeadlessBackend::post(std::function<void()> fn) {
  std::lock_guard lock(inbox_->mu);
  inbox_->queue.push_back({std::move(fn), nullptr});
  inbox_->wake_locked();
}

bool HeadlessBackend::is_main_thread() const {
  return std::this_thread::get_id() == main_thread_.load();
}

Result<std::shared_ptr<Window>, std::string> HeadlessBackend::create_window(
    App& app, const WindowConfig& config) {
  auto w = std::make_shared<HeadlessWindow>(app, *this, config);
  {
    std::lock_guard lock(windows_mu_);
    std::erase_if(windows_, [](const auto& weak) { return weak.expired(); });
    windows_.push_back(w);
  }
  write({{"window", "created"},
         {"label", config.label},
         {"visible", w->is_visible()},
         {"url", config.url}});
  if (config.visible && config.focus && config.focusable) focus_window(config.label);
  return std::shared_ptr<Window>(w);
}

Result<std::shared_ptr<Tray>, std::string> HeadlessBackend::create_tray(
    App&, const TrayOptions& options) {
  auto tray = std::make_shared<HeadlessTray>(options);
  write({{"tray", "created"}, {"state", tray->state_json()}});
  return std::shared_ptr<Tray>(tray);
}

namespace {

// An event's line is the object of these three keys (keys in byte order), with the payload's
// text spliced in as the application wrote it: what comes before the payload, and after it.
void append_event_head(std::string& line, std::string_view name) {
  line += "{\"event\":";
  append_json_string(line, name);
  line += ",\"payload\":";
}

void append_event_tail(std::string& line, std::string_view shown) {
  line += ",\"target\":";
  append_json_string(line, shown);
  line += '}';
}

std::string_view shown_target(const EventTarget& target) {
  return target.kind == EventTarget::Kind::Any ? std::string_view("*")
                                               : std::string_view(target.label);
}

// A record of the log is no answer anyone waits for: it may leave with the next line.
bool may_wait(std::string_view name) { return name == "log://log"; }

// A thread's text for event lines keeps its room for the next use, unless one made it
// unusually large.
constexpr std::size_t kKeptRoom = std::size_t{64} << 10;

}  // namespace

void HeadlessBackend::deliver_event(const EventTarget& target, std::string_view name,
                                    const json& payload) {
  const std::string_view shown = shown_target(target);
  // The line is built in the thread's own text, which keeps its room for the next event (a
  // received frame's events are about a kilobyte each).
  thread_local std::string line;
  line.clear();
  line.reserve(64 + name.size() + shown.size() +
               (payload.is_binary() ? payload.get_binary().size() : 0));
  append_event_head(line, name);
  write_json_to(line, payload);
  append_event_tail(line, shown);
  if (soon_ && may_wait(name)) {
    to_soon(line);
  } else {
    write_line(line);
  }
  if (line.capacity() > kKeptRoom) std::string().swap(line);
}

void HeadlessBackend::deliver_events(const EventTarget& target, std::string_view name,
                                     std::size_t count, const PayloadWriter& write_payload) {
  if (count == 0) return;
  if (!soon_ || !may_wait(name)) {
    Backend::deliver_events(target, name, count, write_payload);
    return;
  }
  // Every line is written straight into one text, handed over with one lock. The text keeps
  // its room for the thread's next run.
  thread_local std::string lines;
  lines.clear();
  const std::string_view shown = shown_target(target);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) lines += '\n';
    append_event_head(lines, name);
    write_payload(lines, i);
    append_event_tail(lines, shown);
  }
  to_soon(lines);
  if (lines.capacity() > kKeptRoom) std::string().swap(lines);
}

std::vector<Monitor> HeadlessBackend::monitors() const { return {HeadlessWindow::screen()}; }

Result<PhysicalPosition, std::string> HeadlessBackend::cursor_position() const {
  const auto packed = static_cast<std::uint64_t>(cursor_.load());
  return PhysicalPosition{static_cast<std::int32_t>(packed >> 32),
                          static_cast<std::int32_t>(packed & 0xffffffffu)};
}

Result<void, std::string> HeadlessBackend::launch(const std::vector<std::string>& argv) {
  if (argv.empty()) return Err(std::string("nothing to start"));
  write({{"launch", argv}});
  return {};
}

void HeadlessBackend::write(const json& object) { write_line(write_json(object)); }

void HeadlessBackend::write_line(const std::string& line) { to_out(line); }

void HeadlessBackend::to_out(const std::string& line) {
  if (concurrent_) return out_(line);
  std::lock_guard lock(out_mu_);
  out_(line);
}

void HeadlessBackend::to_soon(const std::string& lines) {
  if (concurrent_) return soon_(lines);
  std::lock_guard lock(out_mu_);
  soon_(lines);
}

void HeadlessBackend::focus_window(std::string_view label) {
  std::vector<std::shared_ptr<HeadlessWindow>> all;
  {
    std::lock_guard lock(windows_mu_);
    for (const auto& weak : windows_) {
      if (auto w = weak.lock()) all.push_back(std::move(w));
    }
  }
  for (const auto& w : all) {
    if (w->label() != label && w->is_focused()) w->set_focused_by_system(false);
  }
  for (const auto& w : all) {
    if (w->label() == label) w->set_focused_by_system(true);
  }
}

void HeadlessBackend::maybe_finish_input() {
  bool ended;
  {
    std::lock_guard lock(inbox_->mu);
    ended = inbox_->input_ended;
  }
  if (ended && pending_replies_.load() == 0) exit(0);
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
  auto str = [&](const char* key, std::string fallback) {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  if (auto wrong = wrong_key_type(request)) return write({{"id", id}, {"error", *wrong}});

  if (auto cmd = request.find("cmd"); cmd != request.end()) {
    if (!cmd->is_string()) return write({{"id", id}, {"error", "`cmd` must be a string"}});
    Invocation inv;
    inv.command = cmd->get<std::string>();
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
      std::string line;
      if (const auto* bytes = reply ? reply_bytes(*reply) : nullptr) {
        // Bytes as one Base64 text: {"id":..,"bytes":"..."}.
        line = "{\"id\":" + write_json(id) + ",\"bytes\":\"";
        append_base64(line, *bytes);
        line += "\"}";
      } else if (reply) {
        // The line of {"id","ok"} with the reply written straight into it, not copied into
        // a second tree first.
        line = "{\"id\":" + write_json(id) + ",\"ok\":";
        // Room for a raw reply text or a long string (a screenshot's Base64) up front: it is then
        // copied once, not again each time the line outgrows its buffer.
        if (reply->is_binary()) line.reserve(line.size() + reply->get_binary().size() + 1);
        if (reply->is_string())
          line.reserve(line.size() + reply->get_ref<const std::string&>().size() + 3);
        write_json_to(line, *reply);
        line += '}';
      } else {
        line = write_json({{"id", id}, {"error", reply.error()}});
      }
      reply = InvokeReply(nullptr);
      {
        // Held while writing so that the back end cannot go away under a late reply.
        std::shared_lock writing(alive->writers);
        {
          std::lock_guard lock(alive->mu);
          if (alive->backend_gone) return;
        }
        write_line(line);
        const std::size_t sent = line.size();
        std::string().swap(line);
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
    return;
  }

  if (auto ev = request.find("emit"); ev != request.end()) {
    if (!ev->is_string()) return write({{"id", id}, {"error", "`emit` must be a string"}});
    std::string source = str("window", "login");
    EventTarget target = EventTarget::any();
    if (auto t = request.find("target"); t != request.end() && *t != "*") {
      target = EventTarget::window(t->get<std::string>());
    }
    auto r = app.emit_from_page(source, target, ev->get<std::string>(),
                                request.value("payload", json(nullptr)));
    if (r)
      write({{"id", id}, {"ok", nullptr}});
    else
      write({{"id", id}, {"error", r.error()}});
    return;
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

void HeadlessBackend::handle_control(App& app, const json& request, const json& id) {
  const std::string control = request["control"].get<std::string>();
  auto ok = [&](json value) { write({{"id", id}, {"ok", std::move(value)}}); };
  auto fail = [&](std::string text) { write({{"id", id}, {"error", std::move(text)}}); };
  auto window = [&]() -> std::shared_ptr<HeadlessWindow> {
    auto it = request.find("window");
    if (it == request.end() || !it->is_string()) return nullptr;
    return std::dynamic_pointer_cast<HeadlessWindow>(app.get_window(it->get<std::string>()));
  };
  auto window_name = [&] { return request.value("window", std::string()); };

  if (control == "create_window") {
    auto config = window_config_from_json(request.value("options", json::object()));
    if (!config) return fail(config.error());
    auto w = app.create_window(*config);
    if (!w) return fail(w.error());
    return ok((*w)->label());
  }
  if (control == "close_window") {
    auto w = window();
    if (!w) return fail(fmt::format("window not found: {}", window_name()));
    WindowEvent e;
    e.label = w->label();
    e.kind = WindowEventKind::CloseRequested;
    app.handle_window_event(e);
    return ok(!app.get_window(e.label));
  }
  if (control == "focus") {
    auto w = window();
    if (!w) return fail(fmt::format("window not found: {}", window_name()));
    if (request.value("focused", true))
      focus_window(w->label());
    else
      w->set_focused_by_system(false);
    return ok(nullptr);
  }
  if (control == "set_window_state") {
    auto w = window();
    if (!w) return fail(fmt::format("window not found: {}", window_name()));
    w->set_state(request.value("state", json::object()));
    return ok(w->state_json());
  }
  if (control == "window_state") {
    auto w = window();
    return ok(w ? w->state_json() : json(nullptr));
  }
  if (control == "windows") {
    json out = json::array();
    for (const auto& w : app.windows()) {
      if (auto hw = std::dynamic_pointer_cast<HeadlessWindow>(w)) out.push_back(hw->state_json());
    }
    return ok(out);
  }
  if (control == "tray_event") {
    std::string tray_id = request.value("tray", std::string("tray"));
    auto tray = std::dynamic_pointer_cast<HeadlessTray>(app.tray_by_id(tray_id));
    if (!tray) return fail(fmt::format("tray icon not found: {}", tray_id));
    auto kind = tray_kind(request.value("kind", std::string()));
    if (!kind) return fail("`kind` must be one of click, double-click, enter, move, leave");
    TrayIconEvent e;
    e.kind = *kind;
    e.id = tray_id;
    auto position = request.value("position", json::object());
    e.position = {number_of(position, "x"), number_of(position, "y")};
    tray->set_rect(tray_rect(request));
    std::string button = request.value("button", std::string("left"));
    e.button = button == "right"    ? MouseButton::Right
               : button == "middle" ? MouseButton::Middle
                                    : MouseButton::Left;
    e.button_state = request.value("state", std::string("up")) == "down" ? MouseButtonState::Down
                                                                         : MouseButtonState::Up;
    app.handle_tray_event(e);
    if (e.kind == TrayIconEvent::Kind::Click && e.button_state == MouseButtonState::Down) {
      if (auto menu = tray->menu_for(e.button)) menus_->popped_up_from_tray(*menu, tray_id);
    }
    return ok(nullptr);
  }
  if (control == "trays") {
    json out = json::array();
    for (const auto& tray : app.trays()) {
      if (auto t = std::dynamic_pointer_cast<HeadlessTray>(tray)) out.push_back(t->state_json());
    }
    return ok(out);
  }
  if (control == "cursor") {
    const auto x = static_cast<std::uint32_t>(integer_of(request, "x", 0));
    const auto y = static_cast<std::uint32_t>(integer_of(request, "y", 0));
    cursor_ = static_cast<std::int64_t>((std::uint64_t{x} << 32) | y);
    return ok(nullptr);
  }
  if (control == "languages") return ok(app.preferred_languages());
  if (control == "exit") {
    const int code = integer_of(request, "code", 0);
    ok(nullptr);
    app.exit(code);
    return;
  }
  for (HeadlessControls* part :
       std::initializer_list<HeadlessControls*>{notifications_.get(), clipboard_.get(),
                                                dialogs_.get(), shortcuts_.get(), menus_.get()}) {
    if (auto reply = part->control(app, control, request))
      return *reply ? ok(std::move(**reply)) : fail(reply->error());
  }
  fail(fmt::format("unknown control `{}`", control));
}

void read_request_lines(int fd, HeadlessBackend::Inbox& inbox, std::size_t cap) {
  LineSplitter splitter(cap);
  std::vector<char> buf(65536);
  // The lines ended by one read, handed over together: one wake-up of the main loop each.
  std::vector<std::string> ready;
  auto hand_over = [&] {
    inbox.push_lines(std::move(ready));
    ready.clear();
  };
  auto line = [&](std::string_view text) { ready.emplace_back(text); };
  auto oversized = [&] {
    hand_over();
    inbox.push_oversized(cap);
  };
  for (;;) {
    // Whatever has arrived, not a full buffer: a request must not wait for the next one.
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), line, oversized);
    hand_over();
  }
  splitter.finish(line, oversized);
  hand_over();
  inbox.close();
}

void start_stdin_reader(std::shared_ptr<HeadlessBackend::Inbox> inbox) {
  // Without a descriptor to wake the loop by, a thread of its own reads and hands lines over.
  if (!inbox->read_in_loop(STDIN_FILENO))
    std::thread([inbox] { read_request_lines(STDIN_FILENO, *inbox); }).detach();
}

}  // namespace zephyn::shell
