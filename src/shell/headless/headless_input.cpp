// The headless back end's input: the inbox that takes request lines and posted work from any
// thread, the main loop's own reading of standard input, and the answers a failed start gives
// the requests waiting for it.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "shell/headless/headless_backend.h"
#include "shell/headless/line_splitter.h"

namespace zephyn::shell {

using nlohmann::json;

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

void HeadlessBackend::read_input(App& app, int input, int wake, bool wait_for_input,
                                 std::vector<char>& buf, LineSplitter& lines) {
  pollfd waits[2] = {{input, POLLIN, 0}, {wake, POLLIN, 0}};
  const int ready = ::poll(waits, 2, wait_for_input ? -1 : 0);
  if (wait_for_input) {
    std::lock_guard lock(inbox_->mu);
    inbox_->polling = false;
  }
  if (ready <= 0) return;  // interrupted: look again
  if (waits[1].revents != 0) {
    std::uint64_t count;
    [[maybe_unused]] const ssize_t n = ::read(wake, &count, sizeof count);
  }
  if (waits[0].revents == 0) return;
  // Whatever has arrived, not a full buffer: a request must not wait for the next one.
  buf.resize(65536);
  const ssize_t n = ::read(input, buf.data(), buf.size());
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  const std::size_t cap = inbox_->input_cap;
  // The lines this read ends are parsed first and handled once the splitter has let go of
  // them: a long line's bytes are not held while its request is handled.
  std::vector<Request> ended;
  auto line = [&](std::string_view text) {
    if (!blank(text)) ended.push_back(read_request(text));
  };
  auto oversized = [&] {
    ended.emplace_back();
    ended.back().oversized = cap;
  };
  if (n > 0)
    lines.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), line, oversized);
  else
    lines.finish(line, oversized);
  // Work posted before these lines were read came first: a second start's hand-over, say,
  // is done before a request its caller sent after it was acknowledged.
  if (!ended.empty()) {
    std::deque<Inbox::Job> before;
    {
      std::lock_guard lock(inbox_->mu);
      before.swap(inbox_->queue);
    }
    run_jobs(app, before);
  }
  for (Request& r : ended) {
    if (exiting_.load(std::memory_order_acquire)) return;
    handle_request(app, r);
  }
  if (n > 0) return;
  {
    std::lock_guard lock(inbox_->mu);
    inbox_->input_fd = -1;
    if (inbox_->input_ended) return;
    inbox_->input_ended = true;
  }
  maybe_finish_input();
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
    if (!blank(bytes)) write({{"id", answer_id(read_request(bytes))}, {"error", text}});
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

void HeadlessBackend::maybe_finish_input() {
  bool ended;
  {
    std::lock_guard lock(inbox_->mu);
    ended = inbox_->input_ended;
  }
  if (ended && pending_replies_.load() == 0) exit(0);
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
