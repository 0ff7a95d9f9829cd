#include "shell/single_instance.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "shell/app.h"
#include "shell/ipc.h"

namespace zephyn::shell {
namespace {

constexpr std::string_view kTarget = "zephyn_shell::plugin";

// FNV-1a: a short, stable tag for the data folder inside the socket name.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// An abstract socket address: a leading zero byte, then the name; nothing on disk.
socklen_t make_address(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// Peers get a few seconds to send or read their short message: a stuck peer must not
// hold a start or the listener for ever.
void set_timeouts(int fd) {
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_all(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Abstract sockets carry no file permissions, so the peer's user is checked instead: a
// process of another user neither receives this user's starts nor brings a window forward.
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace

std::string single_instance_socket_name(const std::string& identifier,
                                        const std::filesystem::path& app_data_dir) {
  return fmt::format("{}-single-instance-{}-{:016x}", identifier, getuid(),
                     fnv1a(app_data_dir.string()));
}

struct SingleInstanceModule::Listener {
  int fd = -1;
  std::atomic<bool> stopping{false};
  std::thread thread;

  ~Listener() {
    stopping = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    if (fd >= 0) ::close(fd);
  }
};

SingleInstanceModule::SingleInstanceModule(SecondInstanceHandler handler,
                                           std::vector<std::string> args)
    : handler_(std::move(handler)), args_(std::move(args)) {}

SingleInstanceModule::~SingleInstanceModule() = default;

Result<void, std::string> SingleInstanceModule::init(ModuleContext& ctx) {
  App& app = ctx.app();
  auto data_dir = app.path().app_data_dir();
  std::string name = single_instance_socket_name(app.info().identifier,
                                                 data_dir ? *data_dir : std::filesystem::path());
  sockaddr_un addr;
  socklen_t len = make_address(name, addr);

  // A running instance answers: hand this start over to it and leave.
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return Err(fmt::format("socket: {}", std::strerror(errno)));
  set_timeouts(client);
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    if (!peer_is_this_user(client)) {
      ::close(client);
      return Err(std::string("the single-instance socket is held by another user"));
    }
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    nlohmann::json msg{{"args", args_}, {"cwd", ec ? std::string() : cwd.string()}};
    write_all(client, msg.dump() + "\n");
    ::shutdown(client, SHUT_WR);
    read_all(client, 16);  // the running instance's acknowledgement
    ::close(client);
    ctx.request_exit(0);
    return {};
  }
  ::close(client);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(fmt::format("socket: {}", std::strerror(errno)));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return Err(fmt::format("cannot listen for a second start: {}", err));
  }
  listener_ = std::make_unique<Listener>();
  listener_->fd = fd;
  Listener* l = listener_.get();
  listener_->thread = std::thread([this, l, &app] {
    while (!l->stopping) {
      int conn = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR) continue;
        break;  // shut down
      }
      if (!peer_is_this_user(conn)) {
        ::close(conn);
        logging::warn(kTarget, "ignored a second start from another user");
        continue;
      }
      set_timeouts(conn);
      std::string text = read_all(conn, 1 << 20);
      OutsideJson parsed = parse_outside_json(text);
      const nlohmann::json& msg = parsed.value;
      if (!msg.is_object() || parsed.too_deep) {
        ::close(conn);
        logging::warn(kTarget, "ignored a malformed second-start message");
        continue;
      }
      SecondStart start;
      if (auto a = msg.find("args"); a != msg.end() && a->is_array()) {
        for (const auto& v : *a) {
          if (v.is_string()) start.args.push_back(v.get<std::string>());
        }
      }
      if (auto c = msg.find("cwd"); c != msg.end() && c->is_string())
        start.cwd = c->get<std::string>();
      if (handler_) {
        auto handler = handler_;
        app.run_on_main_thread([handler, &app, start] { handler(app, start); });
      }
      // Acknowledged only once the handler is queued, so that whatever the second start
      // is followed by comes after it.
      write_all(conn, "ok\n");
      ::close(conn);
    }
  });
  return {};
}

void SingleInstanceModule::invoke(App&, Invocation& inv, std::string_view command) {
  inv.responder.reject(not_available_text(name(), command));
}

}  // namespace zephyn::shell
