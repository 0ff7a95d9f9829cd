// Lines to a file descriptor, written whole and in the order they were handed over, in batches
// while they come in a burst. A line that comes alone is written by its caller at once, as a
// plain write would be. Once lines come close together (kBurstRun of them within kBurstWindow),
// they are handed to a thread of the writer's own instead, which lets them gather for up to
// kGather and writes them with one call: a burst costs a copy per line and a write (and a
// wake-up of the reader) per batch, instead of a write per line. After kQuietGathers gatherings
// in a row that bring nothing, or one that brings a single line, lines are written by their
// callers again.
//
// Only one thread writes to the descriptor at a time. A caller that finds another one writing
// (a long line going out to a slow reader, say) does not wait for it: its line is held and the
// writer takes it along before it lets go. Only a long line waits for its turn, and a caller
// waits for room while kMaxHeld bytes are held. A line may come in parts (a reply's text
// between its head and tail): a long one is written from where its parts lie, with one writev.
//
// A line that may wait (write_line_soon: a log record, which nobody answers) is held instead of
// written: the next line written at once takes it along in the same write, or the thread writes
// it after at most kSoonWithin. A command's records then leave with its reply, and no thread is
// woken for them: the writer's thread sleeps on a timer armed for the held line, and only a line
// nobody took along wakes it (once for all the lines held by then).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace zephyn {

class BatchedWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // A line this long is written by its caller once the descriptor is free (after everything
  // held by then), never copied into a batch.
  static constexpr std::size_t kDirectBytes = std::size_t{64} << 10;
  // While this much waits, a caller waits for the writer: a reader that stops reading holds the
  // program up as it did with a write per line, instead of letting memory grow. Callers that
  // wait get room in the order they came: a thread writing a burst does not keep one with a
  // single line waiting.
  static constexpr std::size_t kMaxHeld = std::size_t{1} << 20;
  // A burst: this many lines within kBurstWindow (40,000 lines a second).
  static constexpr std::size_t kBurstRun = 8;
  static constexpr std::chrono::microseconds kBurstWindow{200};
  // In a burst, lines gather this long, or until kWakeBytes wait or someone flushes.
  static constexpr std::chrono::microseconds kGather{200};
  static constexpr int kQuietGathers = 5;
  static constexpr std::size_t kWakeBytes = std::size_t{64} << 10;
  // A line that may wait is written this long after it came at the latest: long enough for the
  // reply of a command that logged on its way to take it along, and for the records of a
  // stream with no replies (standard error) to leave a few commands' worth at a time.
  static constexpr std::chrono::microseconds kSoonWithin{1000};

  // Does not own `fd`. A line that may wait is written within `soon_within` at the latest.
  explicit BatchedWriter(int fd, std::chrono::microseconds soon_within = kSoonWithin);
  // Writes out everything handed over, then stops the thread.
  ~BatchedWriter();
  BatchedWriter(const BatchedWriter&) = delete;
  BatchedWriter& operator=(const BatchedWriter&) = delete;

  // Writes `line` and a line break, or hands them over to be written soon. Any thread.
  void write_line(std::string_view line);
  // The same for the line made of `head`, `body` and `tail` in turn: a long body (a reply's
  // text) is written from where it lies, never copied into a line first. Any thread.
  void write_line(std::string_view head, std::string_view body, std::string_view tail);
  // Hands `line` and a line break over to be written within `soon_within`, in order with every
  // other line: with the next line written at once if one comes first. Any thread.
  void write_line_soon(std::string_view line);
  // Returns once every line handed over before the call has been written (or dropped because
  // the descriptor failed).
  void flush();

 private:
  void run();
  // Counts the line towards a burst, and starts gathering when one begins. mu_ held.
  void note_line();
  // A line in up to three parts.
  struct Parts {
    std::string_view head, body, tail;
    std::size_t size() const { return head.size() + body.size() + tail.size(); }
  };
  // Counts the line and copies it in after waiting for room; true when a burst's gathering
  // takes it (the thread writes it). mu_ held (through `lock`).
  bool hold(std::unique_lock<std::mutex>& lock, const Parts& line);
  // Writes what is held until nothing is, or until a burst hands that over to the thread.
  // Entered with mu_ held (through `lock`) and writing_ set; leaves it cleared.
  void drain(std::unique_lock<std::mutex>& lock);
  // Waits until no one writes, then takes the descriptor (writing_). mu_ held (via `lock`).
  void take_turn(std::unique_lock<std::mutex>& lock);
  // Lets the descriptor go. mu_ held.
  void end_turn();
  // What one write takes: the lines held before a long line, its three parts and its break.
  using OutParts = std::array<std::string_view, 5>;
  // Writes all of the parts in turn unless the descriptor fails; after a failure, bytes are
  // dropped. Called with writing_ set, mu_ not held.
  void write_out(const OutParts& parts);
  void start_thread();  // mu_ held
  // Wakes the thread sleeping in wait_idle(). mu_ held.
  void wake_idle();
  // Sleeps until woken or until the held lines' timer expires (true then). mu_ held (through
  // `lock`), let go while asleep.
  bool wait_idle(std::unique_lock<std::mutex>& lock);
  // Arms or clears the timer of the lines that may wait. mu_ held.
  void set_soon(bool on);

  const int fd_;
  const std::chrono::microseconds soon_within_;
  int wake_fd_ = -1;   // eventfd: the idle thread is woken
  int timer_fd_ = -1;  // timerfd: held lines that may wait are due
  std::mutex mu_;
  std::condition_variable turn_;  // the descriptor was let go
  std::condition_variable wake_;  // the gathering thread: enough lines wait, or it is stopping
  std::condition_variable room_;  // callers: a batch was taken or written
  std::string held_;              // guarded by mu_
  std::string spare_;             // the last batch's buffer, reused; guarded by mu_
  std::uint64_t handed_ = 0;      // bytes handed over; guarded by mu_
  std::uint64_t done_ = 0;        // bytes written or dropped; guarded by mu_
  // When the last kBurstRun lines came, oldest at next_; guarded by mu_.
  std::array<Clock::time_point, kBurstRun> recent_{};
  std::size_t next_ = 0;
  bool gathering_ = false;  // in a burst: lines go to the thread; guarded by mu_
  bool soon_ = false;       // lines that may wait are held, the timer armed; guarded by mu_
  // A thread writes to the descriptor: the only one that does; guarded by mu_. Batches leave
  // in order, and what is held when it lets go is someone else's to write.
  bool writing_ = false;
  bool idle_ = false;      // the thread sleeps in wait_idle(); guarded by mu_
  bool hurry_ = false;     // a flush waits: no gathering; guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  // Callers waiting for room, in turn: the next ticket given and the one let in next.
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  bool failed_ = false;  // touched by the thread that writes
  std::thread thread_;   // started with the first burst
};

}  // namespace zephyn
