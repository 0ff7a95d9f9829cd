// zephyn: the desktop program. The same application as zephyn-headless, shown in real
// GTK/WebKitGTK windows; pages come from the asset table compiled into the program.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/dotenv.h"
#include "base/log.h"
#include "lib/run.h"
#include "manifest/asset_local_file.h"
#include "manifest/asset_server.h"
#include "manifest/identity.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/paths.h"

namespace {

using namespace zephyn;

shell::gtk::GtkBackendOptions backend_options() {
  shell::gtk::GtkBackendOptions options;
  options.serve_app = [](std::string_view path) -> std::optional<shell::gtk::SchemeResponse> {
    std::optional<manifest::AssetResponse> asset =
        manifest::get_asset(manifest::embedded_asset_table(), path);
    if (!asset) return std::nullopt;
    shell::gtk::SchemeResponse response;
    response.mime_type = std::move(asset->mime_type);
    response.body = std::move(asset->body);
    response.headers = std::move(asset->headers);
    return response;
  };
  // The scope's folders are looked up once: the environment does not change under us.
  const shell::Paths paths{std::string(manifest::identity().identifier)};
  options.serve_local_file = [dirs = paths.variables()](std::string_view path) {
    const manifest::LocalFileAnswer answer = manifest::local_file_answer(path, dirs);
    shell::gtk::SchemeResponse response;
    response.status = answer.status;
    response.mime_type = answer.mime_type;
    if (answer.status == 200) {
      response.file = answer.opened;
    } else {
      response.body.assign(answer.message.begin(), answer.message.end());
    }
    return response;
  };
  if (manifest::uses_dev_server())
    options.dev_server_url = std::string(manifest::frontend_source().dev_url);
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // Log lines go to standard output; a reader that goes away must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::error_code ec;
  zephyn::load_dotenv(std::filesystem::current_path(ec));

  if (!shell::gtk::display_available()) {
    std::fprintf(stderr,
                 "zephyn: cannot open a display.\n"
                 "Start it from a desktop session, under a virtual display (xvfb-run -a %s),\n"
                 "or use zephyn-headless, which is driven by JSON lines on standard input.\n",
                 argc > 0 ? argv[0] : "zephyn");
    return 1;
  }

  // Log lines leave in batches; what is held is written at exit.
  logging::set_console_batched(true);
  zephyn::RunOptions options;
  options.args.assign(argv, argv + argc);
  auto result =
      zephyn::run(std::make_unique<shell::gtk::GtkBackend>(backend_options()), std::move(options));
  if (!result) {
    logging::error(logging::kAppTarget, "Failed to setup desktop application: {}",
                   result.error().text());
    return 1;
  }
  return *result;
}
