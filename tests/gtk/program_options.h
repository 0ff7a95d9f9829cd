// The back-end options of the desktop program: pages from the embedded asset table, local
// files from the user's folders. GTK tests of the application start it with these.
#pragma once

#include "manifest/asset_local_file.h"
#include "manifest/asset_server.h"
#include "manifest/asset_table.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/paths.h"

namespace zephyn::shell::gtk {

inline GtkBackendOptions program_options() {
  GtkBackendOptions o;
  o.serve_app = [](std::string_view path) -> std::optional<SchemeResponse> {
    auto asset = manifest::get_asset(manifest::embedded_asset_table(), path);
    if (!asset) return std::nullopt;
    return SchemeResponse{200, asset->mime_type, std::move(asset->body), nullptr, asset->headers};
  };
  o.serve_local_file = [dirs = Paths("com.zephyn.pc").variables()](std::string_view path) {
    auto answer = manifest::local_file_answer(path, dirs);
    SchemeResponse r{answer.status, answer.mime_type, {}, nullptr, {}};
    if (answer.status == 200)
      r.file = answer.opened;
    else
      r.body.assign(answer.message.begin(), answer.message.end());
    return r;
  };
  return o;
}

}  // namespace zephyn::shell::gtk
