// The headless back end's loop, its windows and tray icons, and what it writes out. Its input
// is in headless_input.cpp, its requests in headless_requests.cpp, its control requests in
// headless_control.cpp.
#include "shell/headless/headless_backend.h"

#include <cstdint>

#include "shell/bridge_message.h"
#include "shell/headless/headless_tray.h"
#include "shell/headless/headless_window.h"
#include "shell/headless/line_splitter.h"

namespace zephyn::shell {

using nlohmann::json;

HeadlessBackend::HeadlessBackend(LineWriter out, LineWriter soon, bool concurrent,
                                 PartsWriter parts)
    : out_(std::move(out)),
      soon_(std::move(soon)),
      parts_(std::move(parts)),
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
    run_jobs(app, jobs);
    // Input is looked at after every batch of jobs, so work that keeps posting more work
    // cannot keep requests waiting.
    if (input >= 0) read_input(app, input, wake, wait_for_input, buf, *lines);
  }
}

void HeadlessBackend::run_jobs(App& app, std::deque<Inbox::Job>& jobs) {
  while (!jobs.empty()) {
    if (exiting_.load(std::memory_order_acquire)) {
      jobs.clear();
      return;
    }
    Inbox::Job job = std::move(jobs.front());
    jobs.pop_front();
    if (job.request)
      handle_request(app, *job.request);
    else
      job.run();
  }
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

void HeadlessBackend::write_line(std::string_view head, std::string_view body,
                                 std::string_view tail) {
  if (!parts_) {
    std::string line;
    line.reserve(head.size() + body.size() + tail.size());
    line.append(head).append(body).append(tail);
    return to_out(line);
  }
  if (concurrent_) return parts_(head, body, tail);
  std::lock_guard lock(out_mu_);
  parts_(head, body, tail);
}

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

}  // namespace zephyn::shell
