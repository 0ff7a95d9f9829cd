// zephyn-headless as a black box for the end-to-end benchmarks: started in a private root with
// its settings files, fed request lines on standard input, its standard output read on a
// thread of its own without parsing every line (a JSON parse per line would cost the reader
// more than the program spends writing it). Standard error is drained and dropped.
//
// ZEPHYN_BENCH_WRAP, when set, is put in front of the program's command line (a profiler);
// ZEPHYN_BENCH_PROGRAM, when set, names the program to run instead (an earlier build), unless
// the options ask for theirs.
//
// What the reader keeps: reply lines by numeric id (with the time their first byte and their
// last byte arrived), and counts of lines holding chosen texts.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace zephyn::bench {

class HeadlessDriver {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::filesystem::path program;
    // configuration/test.yaml; base.yaml selects it.
    std::string settings;
    // Added to the environment (NAME=value); HOME, XDG_*, ZEPHYN_RESOURCE_DIR, LANG, PATH and
    // ZEPHYN_IM_BASIC_AUTH are set already.
    std::vector<std::string> env;
    // Runs `program` even when ZEPHYN_BENCH_PROGRAM names another (a benchmark that runs
    // both side by side).
    bool ignore_bench_program = false;
  };

  struct Reply {
    std::string line;
    Clock::time_point first_byte;
    Clock::time_point last_byte;
  };

  // Counts the output lines holding `needle` from the moment it is made.
  class Counter {
   public:
    std::uint64_t value() const { return count_.load(std::memory_order_acquire); }

   private:
    friend class HeadlessDriver;
    explicit Counter(std::string needle) : needle_(std::move(needle)) {}
    std::string needle_;
    bool replies_ = false;  // counts the reply lines instead
    std::atomic<std::uint64_t> count_{0};
  };

  static constexpr std::chrono::seconds kDeadline{120};

  // Starts the program and waits for "app-state-ready"; throws std::runtime_error when the
  // program does not start or never gets ready.
  explicit HeadlessDriver(Options options);
  ~HeadlessDriver();  // closes standard input, waits for the program (kills it after a while)
  HeadlessDriver(const HeadlessDriver&) = delete;
  HeadlessDriver& operator=(const HeadlessDriver&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  // The user's data folder (where db_<uid>.sqlite lives).
  std::filesystem::path data_dir() const;
  pid_t pid() const { return pid_; }

  // Writes bytes as they are (whole lines, line breaks included).
  void write(std::string_view bytes);

  // A request line for `cmd` with `args_json` from `window`, with a fresh numeric id (returned
  // through `id`).
  std::string request(std::string_view cmd, std::string_view args_json, std::string_view window,
                      std::uint64_t& id);
  // Sends the request and waits for its reply; throws when none comes before the deadline.
  Reply call(std::string_view cmd, std::string_view args_json = "{}",
             std::string_view window = "home");
  // Keeps the reply of request `id` (other replies are only counted); call before sending it.
  void expect(std::uint64_t id);
  // Waits for the reply of an expected request; throws at the deadline.
  Reply wait_reply(std::uint64_t id);

  std::shared_ptr<Counter> count_lines(std::string needle);
  // Counts the lines of standard error (the log's console) holding `needle`.
  std::shared_ptr<Counter> count_error_lines(std::string needle);
  // While paused, standard output is not read: once the pipe is full, the program's writes
  // wait, as they would for a reader that stalls.
  void pause_output(bool paused);
  // Waits until the program's standard output pipe is full (its writes wait for the reader);
  // false at the deadline.
  bool wait_output_full(std::chrono::milliseconds deadline = kDeadline);
  // Counts the reply lines, answers and failures alike.
  std::shared_ptr<Counter> count_replies();
  // Waits until the counter reaches n; false at the deadline or when the output ended.
  bool wait_count(const Counter& counter, std::uint64_t n,
                  std::chrono::milliseconds deadline = kDeadline);

  // A no-op command (is_app_state_ready, its reply expected) and a log record holding
  // `marker`, sent in one write: the record reaching standard error shows that the main loop
  // got to both, whatever standard output is doing.
  struct NoOpPair {
    std::uint64_t noop = 0;
    std::shared_ptr<Counter> logged;
    Clock::time_point sent;
  };
  NoOpPair send_noop_and_log(const std::string& marker);

 private:
  void read_stdout();
  void read_stderr();
  // `last_byte`: when the read that ended the line returned (the copy kept is not timed).
  void take_line(std::string_view line, Clock::time_point first_byte, Clock::time_point last_byte,
                 const std::vector<std::shared_ptr<Counter>>& counters);

  testing::TempDir dir_;
  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::thread out_thread_, err_thread_;
  std::atomic<std::uint64_t> next_id_{1};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::optional<Reply>> replies_;  // the expected ones
  std::vector<std::shared_ptr<Counter>> counters_;
  std::vector<std::shared_ptr<Counter>> error_counters_;
  bool out_closed_ = false;
  bool paused_ = false;
};

// The text of a JSON string value for `text` (quotes included).
std::string json_string(std::string_view text);

inline double ms(HeadlessDriver::Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
// The middle value (the upper one of an even count); 0 for none.
double median(std::vector<double> values);
// A field of /proc/<pid>/status ("VmRSS", "VmHWM") in MB; 0 when it is not there.
double status_mb(pid_t pid, const std::string& field);

}  // namespace zephyn::bench
