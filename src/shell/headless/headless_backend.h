// The headless back end: a complete desktop layer without a display. Windows keep their
// state in memory; everything the pages would receive (replies, events, channel
// messages) is written as one JSON object per line; requests arrive as JSON lines too.
// The protocol is described in docs/headless.md.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/headless/headless_clipboard.h"
#include "shell/headless/headless_controls.h"
#include "shell/headless/headless_dialogs.h"
#include "shell/headless/headless_menus.h"
#include "shell/headless/headless_notifications.h"
#include "shell/headless/headless_shortcuts.h"
#include "shell/ipc.h"

namespace zephyn::shell {

class HeadlessWindow;
class LineSplitter;

// The longest request line read; the bytes of a longer one are dropped as they arrive.
inline constexpr std::size_t kMaxRequestLine = std::size_t{64} << 20;

class HeadlessBackend : public Backend {
  // A request line as the inbox hands it to the main loop.
  struct Request;

 public:
  // Receives each output line, without its line break. Called from any thread, one
  // line at a time.
  using LineWriter = std::function<void(const std::string& line)>;
  // Receives an output line in three parts, to be written in turn as one line (without its
  // line break): a reply's own text comes as `body`, where it lies, not copied into a line.
  using PartsWriter =
      std::function<void(std::string_view head, std::string_view body, std::string_view tail)>;

  // `soon`, when given, takes the lines that may wait for the next one (the log's records as
  // events): written in order with the others, but not each on its own. It may be handed
  // several lines at once, joined by line breaks. `concurrent`: the writers keep lines whole
  // and in order themselves and may be called from several threads at once; no lock is then
  // taken around them, so a long line going out does not hold up the threads that write next.
  // `parts`, when given, writes the lines `out` would, handed over in parts; without it a line
  // given in parts is joined and handed to `out`.
  explicit HeadlessBackend(LineWriter out, LineWriter soon = {}, bool concurrent = false,
                           PartsWriter parts = {});
  ~HeadlessBackend() override;

  std::string_view name() const override { return "headless"; }
  int run(App& app, std::function<void()> on_ready) override;
  void exit(int code) override;
  // Answers every request waiting (queued, or already readable on the input) with `text`,
  // then ends the loop with `code`.
  void end_start(int code, const std::string& text) override;
  void post(std::function<void()> fn) override;
  bool is_main_thread() const override;
  Result<std::shared_ptr<Window>, std::string> create_window(App& app,
                                                             const WindowConfig& config) override;
  Result<std::shared_ptr<Tray>, std::string> create_tray(App& app,
                                                         const TrayOptions& options) override;
  void deliver_event(const EventTarget& target, std::string_view name,
                     const nlohmann::json& payload) override;
  // The lines of a run of the log's records go to `soon` together, as one text.
  void deliver_events(const EventTarget& target, std::string_view name, std::size_t count,
                      const PayloadWriter& write_payload) override;
  std::vector<Monitor> monitors() const override;
  // Where the last `{"control":"cursor"}` put the pointer; (0, 0) before.
  Result<PhysicalPosition, std::string> cursor_position() const override;
  // Records the start as {"launch": [...]} instead of starting anything.
  Result<void, std::string> launch(const std::vector<std::string>& argv) override;
  // Recorded, in-process and answered by control requests (docs/headless.md).
  std::shared_ptr<NotificationService> notifications() override { return notifications_; }
  std::shared_ptr<Clipboard> clipboard() override { return clipboard_; }
  std::shared_ptr<Dialogs> dialogs() override { return dialogs_; }
  // Recorded, and driven by control requests (docs/headless.md).
  std::shared_ptr<GlobalShortcuts> global_shortcuts() override { return shortcuts_; }
  std::shared_ptr<MenuHost> menus() override { return menus_; }

  // Where request lines go (any thread, also after the back end is gone): each line is
  // handled on the main thread in arrival order; close() marks the end of input, after
  // which the loop ends with status 0 once every running invocation has replied.
  class Inbox {
   public:
    ~Inbox();
    void push_line(std::string line);
    // Lines in order, handed over at once.
    void push_lines(std::vector<std::string> lines);
    // A request line longer than the reader's cap, dropped unread: answered with an error.
    void push_oversized(std::size_t cap);
    void close();
    // Has the main loop read request lines from `fd` itself, between the jobs posted to it,
    // up to the end of input (which closes the inbox). Called before the loop starts; false
    // when the loop cannot wait for input and posted work at once (nothing changed then).
    bool read_in_loop(int fd, std::size_t cap = kMaxRequestLine);

   private:
    friend class HeadlessBackend;
    // Wakes the main loop for what was queued. mu held.
    void wake_locked();
    std::mutex mu;
    // Held shared by another thread while it writes a line, exclusively while the back end
    // goes; taken before `mu`.
    std::shared_mutex writers;
    std::condition_variable cv;
    // Posted work, or a request line (answered even when start-up fails).
    struct Job {
      std::function<void()> run;
      std::shared_ptr<Request> request;
    };
    std::deque<Job> queue;  // in order
    bool input_ended = false;
    bool backend_gone = false;
    HeadlessBackend* backend = nullptr;
    // Read by the main loop itself while >= 0; guarded by mu.
    int input_fd = -1;
    std::size_t input_cap = kMaxRequestLine;
    // Written to wake the main loop while it waits for input (`polling`); guarded by mu.
    int wake_fd = -1;
    bool polling = false;
  };
  std::shared_ptr<Inbox> inbox() const { return inbox_; }

  // Writes one output object as a line.
  void write(const nlohmann::json& object);
  // Writes one line already written as JSON text.
  void write_line(const std::string& line);
  // Writes the line made of the three texts in turn.
  void write_line(std::string_view head, std::string_view body, std::string_view tail);

  // Gives the focus to one window; the one that had it loses it (events for both).
  void focus_window(std::string_view label);

 private:
  // Parsed, and its text kept only when it is no JSON object (the error answer reads the id
  // out of it). A line dropped for passing the cap has only `oversized`, the cap.
  struct Request {
    OutsideJson parsed;
    std::string line;
    std::size_t oversized = 0;
  };
  void handle_request(App& app, Request& request);
  // The three kinds of request, once the checks every request passes are passed.
  void invoke_command(App& app, nlohmann::json& request, const nlohmann::json& id);
  void emit_event(App& app, const nlohmann::json& request, const nlohmann::json& id);
  void handle_control(App& app, const nlohmann::json& request, const nlohmann::json& id);
  // The answers to the window and tray control requests; nullopt for another name.
  std::optional<ControlReply> window_control(App& app, std::string_view control,
                                             const nlohmann::json& request);
  std::optional<ControlReply> tray_control(App& app, std::string_view control,
                                           const nlohmann::json& request);
  // Reads what has arrived on the input and handles the lines it ends; `wait_for_input`: sleeps
  // in poll() until input or a wake-up comes.
  void read_input(App& app, int input, int wake, bool wait_for_input, std::vector<char>& buf,
                  LineSplitter& lines);
  // Runs the jobs in order (a queued request is handled); stops at exit().
  void run_jobs(App& app, std::deque<Inbox::Job>& jobs);
  // The id an error answer to the request carries: what the request says, unless it is too
  // long, or cut by the depth limit, or unreadable.
  static nlohmann::json answer_id(const Request& request);
  // Answers the jobs' requests and the lines already readable on the input with `text`.
  void answer_waiting(std::deque<Inbox::Job> jobs, const std::string& text);
  // A request line read, for handle_request.
  static Request read_request(std::string_view line);
  void maybe_finish_input();

  // Calls the writers one at a time (unless they are concurrent).
  void to_out(const std::string& line);
  void to_soon(const std::string& lines);

  LineWriter out_;
  LineWriter soon_;
  PartsWriter parts_;
  const bool concurrent_;
  std::mutex out_mu_;

  std::shared_ptr<Inbox> inbox_;
  std::optional<int> exit_code_;            // guarded by inbox_->mu
  std::optional<std::string> start_error_;  // main thread
  // Set with exit_code_, read by the loop between the jobs it took out of the queue.
  std::atomic<bool> exiting_{false};
  // Set when the loop starts; other threads ask is_main_thread() at any time.
  std::atomic<std::thread::id> main_thread_;
  std::atomic<int> pending_replies_{0};
  App* app_ = nullptr;
  std::mutex windows_mu_;
  std::vector<std::weak_ptr<HeadlessWindow>> windows_;
  std::atomic<std::int64_t> cursor_{0};  // x in the high half, y in the low half
  std::shared_ptr<HeadlessNotifications> notifications_ = std::make_shared<HeadlessNotifications>();
  std::shared_ptr<HeadlessClipboard> clipboard_ = std::make_shared<HeadlessClipboard>();
  std::shared_ptr<HeadlessDialogs> dialogs_ = std::make_shared<HeadlessDialogs>();
  std::shared_ptr<HeadlessShortcuts> shortcuts_ = std::make_shared<HeadlessShortcuts>();
  std::shared_ptr<HeadlessMenus> menus_ =
      std::make_shared<HeadlessMenus>([this](const nlohmann::json& line) { write(line); });
};

// Hands each line read from the descriptor `fd` to the inbox (a line over `cap` bytes as
// push_oversized, never kept whole), and closes the inbox at the end of input.
void read_request_lines(int fd, HeadlessBackend::Inbox& inbox, std::size_t cap = kMaxRequestLine);

// Has the main loop read request lines from standard input and handle them as they come,
// closing the inbox at the end of input.
void start_stdin_reader(std::shared_ptr<HeadlessBackend::Inbox> inbox);

}  // namespace zephyn::shell
