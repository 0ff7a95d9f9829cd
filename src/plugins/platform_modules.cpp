#include "plugins/platform_modules.h"

#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>

#include "base/async_runtime.h"
#include "base/log.h"
#include "manifest/scope.h"
#include "manifest/updater.h"
#include "plugins/clipboard_module.h"
#include "plugins/dialog_module.h"
#include "plugins/fs_module.h"
#include "plugins/global_shortcut.h"
#include "plugins/http_module.h"
#include "plugins/image.h"
#include "plugins/menu.h"
#include "plugins/mic_recorder.h"
#include "plugins/notification_module.h"
#include "plugins/sql_module.h"
#include "shell/app.h"
#include "shell/core_modules.h"
#include "shell/file_manager.h"
#include "shell/single_instance.h"

namespace zephyn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::App;
using shell::Invocation;
using shell::TableModule;

std::optional<std::string> string_arg(const Invocation& inv, const char* key) {
  auto it = inv.args.find(key);
  if (it == inv.args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A module built from a table of commands, with an optional start step.
class PlatformModule : public TableModule {
 public:
  using Init = std::function<Result<void, std::string>(shell::ModuleContext&)>;
  explicit PlatformModule(std::string name, Init init = {})
      : TableModule(std::move(name)), init_(std::move(init)) {}
  Result<void, std::string> init(shell::ModuleContext& ctx) override {
    return init_ ? init_(ctx) : Result<void, std::string>();
  }

 private:
  Init init_;
};

std::unique_ptr<shell::Module> os_module() {
  auto m = std::make_unique<PlatformModule>("os");
  auto uname_field = [](auto field) {
    utsname u{};
    if (::uname(&u) != 0) return std::string();
    return std::string(field(u));
  };
  m->on("platform", [](App&, Invocation& inv) { inv.responder.resolve("linux"); })
      .on("family", [](App&, Invocation& inv) { inv.responder.resolve("unix"); })
      .on("os_type", [](App&, Invocation& inv) { inv.responder.resolve("linux"); })
      .on("exe_extension", [](App&, Invocation& inv) { inv.responder.resolve(""); })
      .on("arch",
          [uname_field](App&, Invocation& inv) {
            inv.responder.resolve(uname_field([](const utsname& u) { return u.machine; }));
          })
      .on("version",
          [uname_field](App&, Invocation& inv) {
            inv.responder.resolve(uname_field([](const utsname& u) { return u.release; }));
          })
      .on("hostname",
          [uname_field](App&, Invocation& inv) {
            inv.responder.resolve(uname_field([](const utsname& u) { return u.nodename; }));
          })
      .on("locale", [](App& app, Invocation& inv) {
        auto langs = app.preferred_languages();
        inv.responder.resolve(langs.empty() ? json(nullptr) : json(langs.front()));
      });
  return m;
}

std::unique_ptr<shell::Module> opener_module(const manifest::PermissionTable& table) {
  auto m = std::make_unique<PlatformModule>("opener");
  m->on("open_url",
        [&table](App& app, Invocation& inv) {
          auto url = string_arg(inv, "url");
          if (!url) return (void)inv.responder.reject(inv.arg_error("url", "expected a string"));
          auto with = string_arg(inv, "with").value_or("");
          auto scope =
              manifest::resolve_scope(table, inv.command, inv.window_label, inv.origin.is_local());
          if (auto ok = manifest::check_open_url(scope, *url, with); !ok)
            return (void)inv.responder.reject(ok.error());
          // An argument vector, never a shell line: the URL stays one argument whatever it holds.
          std::vector<std::string> argv = with.empty() ? std::vector<std::string>{"xdg-open", *url}
                                                       : std::vector<std::string>{with, *url};
          inv.responder.finish(app.backend().launch(argv));
        })
      .on("open_path",
          [&table](App& app, Invocation& inv) {
            auto path = string_arg(inv, "path");
            if (!path)
              return (void)inv.responder.reject(inv.arg_error("path", "expected a string"));
            auto with = string_arg(inv, "with").value_or("");
            auto scope = manifest::resolve_scope(table, inv.command, inv.window_label,
                                                 inv.origin.is_local());
            if (auto ok = manifest::check_open_path(scope, *path, app.path().variables(), with);
                !ok) {
              return (void)inv.responder.reject(ok.error());
            }
            std::vector<std::string> argv = with.empty()
                                                ? std::vector<std::string>{"xdg-open", *path}
                                                : std::vector<std::string>{with, *path};
            inv.responder.finish(app.backend().launch(argv));
          })
      .on("reveal_item_in_dir", [&table](App& app, Invocation& inv) {
        auto it = inv.args.find("paths");
        if (it == inv.args.end() || !it->is_array())
          return (void)inv.responder.reject(inv.arg_error("paths", "expected an array of strings"));
        // Showing a file runs nothing, so a page may show what its opener scope admits and also
        // what it may read through "fs" anyway (a download in its folder).
        const auto own =
            manifest::resolve_scope(table, inv.command, inv.window_label, inv.origin.is_local());
        const auto readable = manifest::resolve_scope(table, "plugin:fs|read_file",
                                                      inv.window_label, inv.origin.is_local());
        const auto& dirs = app.path().variables();
        std::vector<fs::path> paths;
        for (const auto& p : *it) {
          if (!p.is_string())
            return (void)inv.responder.reject(
                inv.arg_error("paths", "expected an array of strings"));
          fs::path path = p.get<std::string>();
          if (!manifest::path_scope_allows(own, path, dirs) &&
              !manifest::path_scope_allows(readable, path, dirs))
            return (void)inv.responder.reject(manifest::open_path_refused_text(path.string()));
          paths.push_back(path.lexically_normal());
        }
        // The bus call waits for the file manager: never on the main thread.
        app.runtime().post_blocking([&app, paths = std::move(paths), responder = inv.responder] {
          responder.finish(shell::reveal_items(app.backend(), paths));
        });
      });
  return m;
}

std::unique_ptr<shell::Module> shell_module() {
  auto m = std::make_unique<PlatformModule>("shell");
  m->on("open", [](App& app, Invocation& inv) {
    auto path = string_arg(inv, "path");
    if (!path) return (void)inv.responder.reject(inv.arg_error("path", "expected a string"));
    // Only mail, telephone and web addresses are opened.
    static const std::regex allowed(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    if (!std::regex_match(*path, allowed) || manifest::mailto_attaches_file(*path)) {
      return (void)inv.responder.reject(
          fmt::format("Scoped shell IO error: not allowed to open {}", *path));
    }
    inv.responder.finish(app.backend().launch({"xdg-open", *path}));
  });
  return m;
}

std::atomic<bool>& restart_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::unique_ptr<shell::Module> process_module() {
  auto m = std::make_unique<PlatformModule>("process");
  m->on("exit", [](App& app, Invocation& inv) {
     int code = 0;
     if (auto it = inv.args.find("code"); it != inv.args.end() && it->is_number_integer())
       code = it->get<int>();
     inv.responder.resolve(nullptr);
     app.exit(code);
   }).on("restart", [](App& app, Invocation& inv) {
    // The new process starts only once this one has shut down (restart_requested()).
    restart_flag() = true;
    inv.responder.resolve(nullptr);
    app.exit(0);
  });
  return m;
}

logging::Level facade_level(int webview_level) {
  switch (webview_level) {
    case 1:
      return logging::Level::Trace;
    case 2:
      return logging::Level::Debug;
    case 4:
      return logging::Level::Warn;
    case 5:
      return logging::Level::Error;
    default:
      return logging::Level::Info;
  }
}

// A record as the pages get it: {"level":..,"message":..}.
void append_log_payload(std::string& out, std::string_view message, logging::Level level) {
  out += "{\"level\":";
  out += static_cast<char>('0' + webview_log_level(static_cast<int>(level)));
  out += ",\"message\":";
  shell::append_json_string(out, message);
  out += '}';
}

class LogModule : public PlatformModule {
 public:
  LogModule() : PlatformModule("log") {
    on("log", [](App&, Invocation& inv) {
      auto message = string_arg(inv, "message");
      if (!message)
        return (void)inv.responder.reject(inv.arg_error("message", "expected a string"));
      // A level other than 1 to 5 is refused rather than logged at Info.
      int level = 3;
      if (auto it = inv.args.find("level"); it != inv.args.end()) {
        const bool fits = it->is_number_integer() && *it >= 1 && *it <= 5;
        if (!fits) {
          return (void)inv.responder.reject(
              fmt::format("invalid args `level` for command `{}`: expected an integer from 1 to 5",
                          inv.command));
        }
        level = it->get<int>();
      }
      std::string target = "webview";
      if (auto loc = string_arg(inv, "location"); loc && !loc->empty()) target += ":" + *loc;
      logging::log(target, facade_level(level), *message);
      inv.responder.resolve(nullptr);
    });
  }
  ~LogModule() override { logging::set_webview_sink(nullptr); }

  Result<void, std::string> init(shell::ModuleContext& ctx) override {
    App& app = ctx.app();
    if (auto dir = app.path().app_log_dir()) {
      if (auto r = logging::init_logging(*dir); !r) {
        std::fprintf(stderr, "the log file cannot be opened: %s\n", r.error().c_str());
      }
    }
    // Every record also goes to the pages, as {"level":..,"message":..} (a plain object's
    // key order), written here as text straight into what the pages get. A held run of
    // records goes out as one batch of events.
    logging::set_webview_sink(
        [&app](std::string_view message, logging::Level level) {
          std::string payload;
          payload.reserve(message.size() + 48);
          append_log_payload(payload, message, level);
          (void)app.emit("log://log", shell::raw_json(std::move(payload)));
        },
        [&app](std::span<const logging::WebviewRecord> records) {
          (void)app.emit_all("log://log", records.size(),
                             [records](std::string& out, std::size_t i) {
                               append_log_payload(out, records[i].message, records[i].level);
                             });
        });
    return {};
  }
};

// Starting with the system: an XDG autostart entry that runs this executable with the
// module's extra arguments.
std::unique_ptr<shell::Module> autostart_module(std::vector<std::string> extra_args) {
  auto m = std::make_unique<PlatformModule>("autostart");
  auto entry_path = [](App& app) -> Result<fs::path, std::string> {
    auto config = app.path().resolve(shell::BaseDirectory::Config);
    if (!config) return config;
    return *config / "autostart" / fmt::format("{}.desktop", app.info().name);
  };
  // The entry's path is worked out here; reading and writing it run on the blocking pool.
  auto on_disk = [entry_path](auto work) {
    return [entry_path, work](App& app, Invocation& inv) {
      auto p = entry_path(app);
      if (!p) return (void)inv.responder.reject(p.error());
      auto job = [work, path = std::move(*p), name = app.info().name, responder = inv.responder] {
        work(path, name, responder);
      };
      app.runtime().post_blocking(std::move(job));
    };
  };
  using shell::Responder;
  m->on("is_enabled", on_disk([](const fs::path& p, const std::string&, const Responder& r) {
          std::error_code ec;
          r.resolve(fs::exists(p, ec));
        }))
      .on("enable",
          on_disk([extra_args](const fs::path& p, const std::string& name, const Responder& r) {
            std::error_code ec;
            auto exe = fs::read_symlink("/proc/self/exe", ec);
            if (ec)
              return (void)r.reject(fmt::format("the executable is unknown: {}", ec.message()));
            // Desktop-entry quoting: every argument in double quotes, with \ " ` $ escaped.
            auto quote = [](const std::string& s) {
              std::string out = "\"";
              for (char c : s) {
                if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
                out += c;
              }
              return out + "\"";
            };
            std::string exec = quote(exe.string());
            for (const auto& a : extra_args) exec += " " + quote(a);
            fs::create_directories(p.parent_path(), ec);
            std::ofstream out(p, std::ios::trunc);
            out << "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" << name
                << "\nExec=" << exec << "\nStartupNotify=false\nTerminal=false\n";
            // Closed before the answer: a caller reading the entry after it must find it whole.
            out.close();
            if (!out) return (void)r.reject(fmt::format("failed to write {}", p.string()));
            r.resolve(nullptr);
          }))
      .on("disable", on_disk([](const fs::path& p, const std::string&, const Responder& r) {
            std::error_code ec;
            fs::remove(p, ec);
            if (ec)
              return (void)r.reject(
                  fmt::format("failed to remove {}: {}", p.string(), ec.message()));
            r.resolve(nullptr);
          }));
  return m;
}

std::unique_ptr<shell::Module> updater_module() {
  auto m = std::make_unique<PlatformModule>(
      "updater", [](shell::ModuleContext& ctx) -> Result<void, std::string> {
        // The module reads its configuration from the manifest: the key and the install mode.
        const json* config = ctx.config();
        if (!config || !config->contains("pubkey"))
          return Err(std::string("the updater has no public key"));
        return {};
      });
  auto no_endpoints = [](App&, Invocation& inv) {
    inv.responder.reject(std::string(manifest::kNoEndpoints));
  };
  m->on("check", no_endpoints)
      .on("download_and_install", no_endpoints)
      .on("install", [](App&, Invocation& inv) {
        // A package is checked against the manifest's key before anything else happens to it.
        auto bytes = inv.args.find("bytes");
        auto signature = string_arg(inv, "signature");
        if (bytes == inv.args.end() || !bytes->is_array())
          return (void)inv.responder.reject(inv.arg_error("bytes", "expected an array of bytes"));
        if (!signature)
          return (void)inv.responder.reject(inv.arg_error("signature", "expected a string"));
        std::vector<std::uint8_t> data;
        data.reserve(bytes->size());
        for (const auto& b : *bytes) {
          if (!b.is_number_unsigned() || b.get<unsigned>() > 255) {
            return (void)inv.responder.reject(
                fmt::format("invalid args `bytes` for command `{}`: expected bytes", inv.command));
          }
          data.push_back(static_cast<std::uint8_t>(b.get<unsigned>()));
        }
        if (auto ok = manifest::verify_update_signature(data, *signature); !ok) {
          return (void)inv.responder.reject(ok.error());
        }
        inv.responder.reject(shell::not_available_text("updater", "install"));
      });
  return m;
}

}  // namespace

bool restart_requested() { return restart_flag().load(); }

int webview_log_level(int facade_level) {
  // The facade counts Error 1 ... Trace 5; pages count the other way round.
  return 6 - facade_level;
}

std::vector<std::unique_ptr<shell::Module>> make_platform_modules(
    const manifest::PermissionTable& table, std::vector<std::string> args,
    shell::SecondInstanceHandler on_second_instance, media_ipc::MediaHelper& media) {
  std::vector<std::unique_ptr<shell::Module>> out;
  out.push_back(os_module());
  out.push_back(std::make_unique<HttpModule>(table));
  out.push_back(std::make_unique<shell::UnavailableModule>("upload"));
  out.push_back(std::make_unique<SqlModule>());
  out.push_back(std::make_unique<NotificationModule>());
  out.push_back(process_module());
  out.push_back(shell_module());
  out.push_back(std::make_unique<DialogModule>());
  out.push_back(opener_module(table));
  out.push_back(std::make_unique<FsModule>(table));
  out.push_back(std::make_unique<ClipboardModule>(nullptr, media));
  out.push_back(mic_recorder_module());
  out.push_back(std::make_unique<LogModule>());
  out.push_back(autostart_module({"--flag1", "--flag2"}));
  out.push_back(std::make_unique<shell::SingleInstanceModule>(std::move(on_second_instance),
                                                              std::move(args)));
  out.push_back(global_shortcut_module());
  out.push_back(updater_module());
  return out;
}

std::vector<std::unique_ptr<shell::Module>> make_core_module_overrides(
    media_ipc::MediaHelper& media) {
  std::vector<std::unique_ptr<shell::Module>> out;
  out.push_back(image_module(media));
  out.push_back(menu_module(media));
  out.push_back(tray_module(media));
  return out;
}

}  // namespace zephyn
