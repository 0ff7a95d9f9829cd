// The desktop program for the restart test: the same run as `zephyn`, with a step at start
// that calls the page commands a front end would. The first start writes a note through
// "fs", reads it back and asks "process|restart"; the start that follows (the file named by
// ZEPHYN_RESTART_MARKER exists by then) reads the note and keeps running. Each start prints
// "restart-test <pid> <phase> <note>" on standard output.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "gtk/program_options.h"
#include "lib/run.h"
#include "shell/app.h"

namespace {

using namespace zephyn;
using nlohmann::json;

void call(shell::App& app, std::string command, json args,
          std::function<void(shell::InvokeReply)> then) {
  shell::Invocation inv;
  inv.command = std::move(command);
  inv.args = std::move(args);
  inv.window_label = inv.webview_label = "main";
  inv.origin = shell::Origin::local();
  inv.responder =
      shell::Responder(inv.command, [&app, then = std::move(then)](shell::InvokeReply r) mutable {
        app.run_on_main_thread(
            [then = std::move(then), r = std::move(r)]() mutable { then(std::move(r)); });
      });
  app.handle_invocation(std::move(inv));
}

void say(std::string_view phase, const shell::InvokeReply& note) {
  // The reply may be a JSON text made ahead (a file's text is written off the main thread).
  std::string text = "error: " + (note.ok() ? std::string() : note.error());
  if (note.ok()) {
    text = shell::is_raw_json(*note) ? json::parse(shell::write_json(*note)).get<std::string>()
                                     : note->get<std::string>();
  }
  std::printf("restart-test %d %.*s %s\n", static_cast<int>(::getpid()),
              static_cast<int>(phase.size()), phase.data(), text.c_str());
  std::fflush(stdout);
}

void on_started(shell::App& app) {
  const char* marker = std::getenv("ZEPHYN_RESTART_MARKER");
  if (!marker) std::abort();
  const json read_args = {{"path", "note.txt"}, {"options", {{"baseDir", "AppData"}}}};
  if (std::filesystem::exists(marker)) {
    call(app, "plugin:fs|read_text_file", read_args, [](shell::InvokeReply r) { say("again", r); });
    return;
  }
  std::ofstream(marker) << "started once\n";
  call(app, "plugin:fs|write_text_file",
       {{"path", "note.txt"},
        {"data", "written before the restart"},
        {"options", {{"baseDir", "AppData"}}}},
       [&app, read_args](shell::InvokeReply) {
         call(app, "plugin:fs|read_text_file", read_args, [&app](shell::InvokeReply r) {
           say("first", r);
           call(app, "plugin:process|restart", json::object(), [](shell::InvokeReply) {});
         });
       });
}

}  // namespace

int main(int argc, char** argv) {
  shell::gtk::GtkBackendOptions options = shell::gtk::program_options();
  options.on_started = &on_started;
  RunOptions run_options;
  run_options.args.assign(argv, argv + argc);
  auto result = zephyn::run(std::make_unique<shell::gtk::GtkBackend>(std::move(options)),
                            std::move(run_options));
  return result ? *result : 1;
}
