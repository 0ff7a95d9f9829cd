// zephyn-headless: the application on the headless back end, driven by JSON lines on
// standard input and answering on standard output (docs/headless.md). What the log would
// write to standard output goes to standard error, so that standard output stays protocol.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "base/batched_writer.h"
#include "base/dotenv.h"
#include "base/log.h"
#include "lib/run.h"
#include "shell/headless/headless_backend.h"

int main(int argc, char** argv) {
  // A reader that goes away must not kill the program in the middle of a write.
  std::signal(SIGPIPE, SIG_IGN);
  std::error_code ec;
  zephyn::load_dotenv(std::filesystem::current_path(ec));
  zephyn::logging::set_console_to_stderr(true);
  zephyn::logging::set_console_batched(true);

  // Every line is written whole and in order, in batches: a burst of events costs a copy per
  // line rather than a write. What is held goes out before main returns. The writer takes
  // lines from any number of threads at once: the main loop never waits for a long reply.
  zephyn::BatchedWriter protocol(STDOUT_FILENO);
  auto backend = std::make_unique<zephyn::shell::HeadlessBackend>(
      [&protocol](const std::string& line) { protocol.write_line(line); },
      [&protocol](const std::string& line) { protocol.write_line_soon(line); },
      /*concurrent=*/true,
      // A long reply goes out from where it lies, between its line's head and tail.
      [&protocol](std::string_view head, std::string_view body, std::string_view tail) {
        protocol.write_line(head, body, tail);
      });
  zephyn::shell::start_stdin_reader(backend->inbox());

  zephyn::RunOptions options;
  for (int i = 0; i < argc; ++i) options.args.emplace_back(argv[i]);
  auto result = zephyn::run(std::move(backend), std::move(options));
  if (!result) {
    zephyn::logging::error("zephyn_app_lib", "Failed to setup desktop application: {}",
                           result.error().text());
    return 1;
  }
  return *result;
}
