// Drives the two readers of requests from outside the program: protocol lines read from a
// descriptor and handled by a running headless application, and the messages pages post
// through the bridge. Every line the application writes must be one JSON object, and every
// call the bridge reads must be written again as JSON. The fast parse of the input, when it
// answers, must give nlohmann's value exactly: same types, same written text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async_runtime.h"
#include "base/json_parse.h"
#include "shell/app.h"
#include "shell/bridge_message.h"
#include "shell/headless/headless_backend.h"
#include "shell/ipc.h"
#include "support/temp_dir.h"

namespace {

using namespace zephyn;
using nlohmann::json;

// Short enough that the fuzzer reaches the over-long line path.
constexpr std::size_t kLineCap = 512;

// One folder for the whole run, removed when the fuzzer exits.
const std::string& data_home() {
  static const zephyn::testing::TempDir dir("zephyn-request-fuzz");
  static const std::string path = dir.path().string();
  return path;
}

void check_output_line(const std::string& line) {
  const json written = json::parse(line, nullptr, false);
  if (!written.is_object()) std::abort();
}

void drive_headless(std::string_view input) {
  const int fd = ::memfd_create("requests", 0);
  if (fd < 0) std::abort();
  if (::write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
  ::lseek(fd, 0, SEEK_SET);

  auto backend = std::make_unique<shell::HeadlessBackend>(check_output_line);
  const auto inbox = backend->inbox();
  shell::AppContext context;
  context.info = {"Fuzz", "1.0.0", "com.zephyn.fuzz"};
  context.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME" || name == "HOME") return data_home();
    return std::nullopt;
  };
  Runtime runtime;
  auto built = shell::AppBuilder{}.build(std::move(context), runtime, std::move(backend));
  if (!built || !built->app) std::abort();
  shell::read_request_lines(fd, *inbox, kLineCap);
  ::close(fd);
  built->app->run();
}

void drive_bridge(std::string_view input) {
  auto message = shell::read_bridge_message(input);
  if (!message) return;
  const json again = json::parse(shell::write_json(message->args), nullptr, false);
  if (again.is_discarded()) std::abort();
}

// Same type at every place and the same written text (which also tells -0.0 from 0.0).
bool same(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_structured()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (a.is_object() && x.key() != y.key()) return false;
      if (!same(*x, *y)) return false;
    }
  }
  return true;
}

void drive_parse(std::string_view input) {
  const auto fast = zephyn::json::parse_json_text(input);
  if (!fast) return;
  const json slow = json::parse(input, nullptr, false);
  if (slow.is_discarded() || !same(*fast, slow) || fast->dump() != slow.dump()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  drive_parse(input);
  drive_bridge(input);
  drive_headless(input);
  return 0;
}
