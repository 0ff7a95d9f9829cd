/*
 * Runs a program as a child process and talks to it in newline-delimited JSON over its standard
 * streams. The constructor spawns it with three pipes, then two reader threads parse each stdout
 * line into lines_ (its text at the same index in raw_lines_) and gather stderr into one string,
 * all under mu_ and announced on cv_. invoke, control and emit take the next id, note how many
 * lines exist, send one request and wait for the line carrying that id. reap, through finish or
 * wait_exit, ends the exchange and stores the exit status once; the destructor finishes and then
 * joins the readers.
 */
#include "support/headless_client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/text.h"

namespace zephyn::testing {

using nlohmann::json;

HeadlessClient::HeadlessClient(Options options) {
  int in[2], out[2], err[2];
  // Every pipe end is close-on-exec; only the three duplicated onto 0, 1 and 2 survive in the
  // child.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  // The whole input is written before the program starts, while nothing reads yet, so it has to
  // fit in the pipe's buffer.
  if (!options.input.empty() && ::write(in[1], options.input.data(), options.input.size()) !=
                                    static_cast<ssize_t>(options.input.size())) {
    const std::string why = std::string("input: ") + std::strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    throw std::runtime_error(why);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // The child sees only options.env; PATH is filled in when the test leaves it out, so the program
  // can still find other programs.
  if (!options.env.count("PATH")) options.env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> env_text;
  for (const auto& [k, v] : options.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{options.program.string()};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // posix_spawn does not search PATH, so program must name the file itself.
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends are closed here, so the readers see end of file once the child and every
  // process holding copies of the pipes are gone.
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // No reader thread exists yet, so the descriptors are closed directly.
  if (rc != 0) {
    ::close(in_fd_);
    ::close(out_fd_);
    ::close(err_fd_);
    throw std::runtime_error(std::string("cannot start ") + argv_text[0] + ": " +
                             std::strerror(rc));
  }
  // Readers start last, after every descriptor is set, since they read out_fd_ and err_fd_ through
  // this.
  out_thread_ = std::thread([this] { read_stdout(); });
  err_thread_ = std::thread([this] { read_stderr(); });
}

// finish closes stdin and reaps the child first; the readers stop only at end of file, so joining
// them earlier could hang.
HeadlessClient::~HeadlessClient() {
  finish();
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  ::close(out_fd_);
  ::close(err_fd_);
}

// Splits stdout on '\n'; a trailing piece with no newline stays in pending and is not recorded
// when the pipe closes.
void HeadlessClient::read_stdout() {
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // The non-throwing parse marks a bad line as discarded instead of raising an exception that
      // would end the thread.
      json parsed = json::parse(line, nullptr, false);
      // A line that is not JSON breaks the protocol; keep it visible to the test.
      if (parsed.is_discarded()) parsed = json{{"__not_json", line}};
      // lines_ and raw_lines_ grow together under the lock, so index i names the same line in
      // both.
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(parsed));
      raw_lines_.push_back(std::move(line));
      cv_.notify_all();
    }
  }
  // Lets waiters stop early: wait_index gives nullopt once every line is checked and stdout has
  // ended.
  std::lock_guard lock(mu_);
  out_closed_ = true;
  cv_.notify_all();
}

void HeadlessClient::read_stderr() {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(err_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    stderr_.append(buf, static_cast<std::size_t>(n));
  }
  std::lock_guard lock(mu_);
  err_closed_ = true;
  cv_.notify_all();
}

// One request per line: dump() with no indent writes no raw newline, matching the reader's
// framing.
void HeadlessClient::send(const json& request) { send_bytes(request.dump() + "\n"); }

void HeadlessClient::send_bytes(std::string_view rest) {
  while (!rest.empty() && in_fd_ >= 0) {
    ssize_t n = ::write(in_fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A failed write ends the send quietly rather than throwing.
    if (n <= 0) return;  // the program is gone; the wait that follows reports it
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<json> HeadlessClient::wait_for(const std::function<bool(const json&)>& match,
                                             std::size_t from) {
  std::unique_lock lock(mu_);
  auto index = wait_index(lock, match, from);
  if (!index) return std::nullopt;
  return lines_[*index];
}

std::size_t HeadlessClient::line_count() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::optional<std::string> HeadlessClient::wait_for_raw(
    const std::function<bool(const json&)>& match) {
  std::unique_lock lock(mu_);
  auto index = wait_index(lock, match);
  if (!index) return std::nullopt;
  return raw_lines_[*index];
}

std::optional<std::size_t> HeadlessClient::wait_index(std::unique_lock<std::mutex>& lock,
                                                      const std::function<bool(const json&)>& match,
                                                      std::size_t from) {
  // seen survives wakeups, so each line is tested once; the deadline is fixed on entry, so
  // spurious wakeups do not extend it.
  std::size_t seen = from;
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    for (; seen < lines_.size(); ++seen) {
      if (match(lines_[seen])) return seen;
    }
    if (out_closed_) return std::nullopt;
    // After a timeout, lines that arrived during the last wait are still checked before giving up,
    // since the loop only returns when nothing new came.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && seen == lines_.size())
      return std::nullopt;
  }
}

std::optional<json> HeadlessClient::wait_for_reply(std::int64_t id, std::size_t from) {
  std::unique_lock lock(mu_);
  auto index = wait_index(
      lock, [&](const json& l) { return l.contains("id") && l["id"] == id; }, from);
  if (!index) return std::nullopt;
  return lines_[*index];
}

std::optional<json> HeadlessClient::wait_for_event(const std::string& name) {
  return wait_for([&](const json& l) { return l.contains("event") && l["event"] == name; });
}

json HeadlessClient::invoke(const std::string& cmd, json args, const std::string& window,
                            const std::string& origin) {
  std::int64_t id;
  std::size_t from;
  {
    // Id and starting index are taken together before sending, so a reply cannot arrive ahead of
    // the point the search starts from.
    std::lock_guard lock(mu_);
    id = next_id_++;
    from = lines_.size();
  }
  send({{"id", id},
        {"cmd", cmd},
        {"args", std::move(args)},
        {"window", window},
        {"origin", origin}});
  auto reply = wait_for_reply(id, from);
  // A timeout or a closed stdout gives JSON null rather than an exception.
  return reply ? *reply : json(nullptr);
}

std::optional<std::string> HeadlessClient::bytes_of(const json& reply) {
  // A bytes reply is an object with neither ok nor error whose bytes field is base64 text;
  // anything else gives nullopt.
  if (!reply.is_object() || reply.contains("ok") || reply.contains("error")) return std::nullopt;
  auto it = reply.find("bytes");
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return text::base64_decode(it->get_ref<const std::string&>());
}

json HeadlessClient::control(const std::string& control, json fields) {
  std::int64_t id;
  std::size_t from;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    from = lines_.size();
  }
  // id and control overwrite any field of the same name the caller passed.
  fields["id"] = id;
  fields["control"] = control;
  send(fields);
  auto reply = wait_for_reply(id, from);
  return reply ? *reply : json(nullptr);
}

json HeadlessClient::emit(const std::string& event, json payload, const std::string& window) {
  std::int64_t id;
  std::size_t from;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    from = lines_.size();
  }
  send({{"id", id}, {"emit", event}, {"payload", std::move(payload)}, {"window", window}});
  auto reply = wait_for_reply(id, from);
  return reply ? *reply : json(nullptr);
}

std::string HeadlessClient::invoke_raw(const std::string& cmd, json args) {
  json reply = invoke(cmd, std::move(args));
  if (reply.is_null()) return {};
  std::lock_guard lock(mu_);
  // The raw text is found by comparing parsed lines with the reply; the first equal line wins,
  // which is an earlier identical line if one exists.
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i] == reply) return raw_lines_[i];
  }
  return {};
}

std::vector<json> HeadlessClient::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> HeadlessClient::raw_lines() const {
  std::lock_guard lock(mu_);
  return raw_lines_;
}

std::string HeadlessClient::error_output() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

int HeadlessClient::reap(bool close_input) {
  // Runs once: later calls return the stored status.
  if (status_) return *status_;
  // Closing stdin lets a program that reads requests see end of file and exit.
  if (close_input && in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  int status = 0;
  for (;;) {
    // Polls with WNOHANG so the deadline can be kept; between polls it waits on cv_ up to 20 ms,
    // waking at once when stdout closes.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    // This -1 is not stored in status_, so a later call tries again.
    if (r < 0 && errno != EINTR) return -1;
    // Past kDeadline the child is killed and reaped, and -1 is stored as its status.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      status_ = -1;
      return -1;
    }
    // The program's standard output closes when it ends: wait for that, not for time.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return out_closed_; });
  }
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  {
    // What the program wrote before it ended is read to the end before anyone asks for it.
    // Bounded: a process it started may still hold the pipes.
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return out_closed_ && err_closed_; });
  }
  // The exit code for a normal exit, else 128 plus the signal number: SIGKILL, 9, gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return *status_;
}

// finish closes stdin before waiting; wait_exit leaves it open for a program expected to end by
// itself.
int HeadlessClient::finish() { return reap(true); }
int HeadlessClient::wait_exit() { return reap(false); }

}  // namespace zephyn::testing
