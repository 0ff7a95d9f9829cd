/*
 * Builds the platform modules the shell loads. PlatformModule wraps a command table with an
 * optional start step, and the os, opener, shell, process, log, autostart and updater modules are
 * defined here as tables of free or member functions, with their arguments declared by bind specs;
 * the other modules come from their own headers. Commands that act on an address or a path first
 * resolve a scope from the manifest permission table for the calling command, window and origin,
 * and launching goes through the back end with an argument vector. make_platform_modules returns
 * the modules in a fixed order, and make_core_module_overrides returns the image, menu and tray
 * modules.
 */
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
#include "plugins/module_args.h"
#include "plugins/notification_module.h"
#include "plugins/sql_module.h"
#include "shell/app.h"
#include "shell/byte_array.h"
#include "shell/core_modules.h"
#include "shell/file_manager.h"
#include "shell/single_instance.h"

namespace zephyn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using plugins::text;
using plugins::text_or_empty;
using shell::App;
using shell::Invocation;
using shell::ModuleDone;
using shell::ModuleError;
using shell::ModuleReply;
using shell::TableModule;

// A module built from a table of commands, with an optional start step.
class PlatformModule : public TableModule {
 public:
  using Init = std::function<Result<void, std::string>(shell::ModuleContext&)>;
  // Without an init step, the start step succeeds.
  explicit PlatformModule(std::string name, Init init = {})
      : TableModule(std::move(name)), init_(std::move(init)) {}
  Result<void, std::string> init(shell::ModuleContext& ctx) override {
    return init_ ? init_(ctx) : Result<void, std::string>();
  }

 private:
  Init init_;
};

// `field` picks the utsname member; a failing uname gives an empty string.
std::string uname_field(char* (*field)(utsname&)) {
  utsname u{};
  if (::uname(&u) != 0) return std::string();
  return std::string(field(u));
}

// "platform" and "os_type" share this answer.
ModuleReply os_platform() { return json("linux"); }
ModuleReply os_family() { return json("unix"); }
ModuleReply os_exe_extension() { return json(""); }
ModuleReply os_arch() {
  return json(uname_field([](utsname& u) { return static_cast<char*>(u.machine); }));
}
ModuleReply os_version() {
  return json(uname_field([](utsname& u) { return static_cast<char*>(u.release); }));
}
ModuleReply os_hostname() {
  return json(uname_field([](utsname& u) { return static_cast<char*>(u.nodename); }));
}
// The first preferred language, or null when there is none.
ModuleReply os_locale(shell::Call& call) {
  auto langs = call.app.preferred_languages();
  return langs.empty() ? json(nullptr) : json(langs.front());
}

std::unique_ptr<shell::Module> os_module() {
  auto m = std::make_unique<PlatformModule>("os");
  m->on<&os_platform>("platform")
      .on<&os_family>("family")
      .on<&os_platform>("os_type")
      .on<&os_exe_extension>("exe_extension")
      .on<&os_arch>("arch")
      .on<&os_version>("version")
      .on<&os_hostname>("hostname")
      .on<&os_locale>("locale");
  return m;
}

// A launch failure becomes an io error carrying the back end's text.
ModuleDone launched(Result<void, std::string> r) {
  if (!r) return Err(ModuleError::io(std::move(r).error()));
  return {};
}

// An argument vector, never a shell line: the URL or path stays one argument whatever it holds.
std::vector<std::string> open_argv(const std::string& with, const std::string& what) {
  // An empty `with` uses xdg-open; otherwise that program gets the target as its only argument.
  return with.empty() ? std::vector<std::string>{"xdg-open", what}
                      : std::vector<std::string>{with, what};
}

ModuleDone open_url(const manifest::PermissionTable* table, std::string url, std::string with,
                    shell::Call& call) {
  const Invocation& inv = call.inv;
  // The URL is checked against the scope before anything is launched; a refusal is answered as
  // forbidden.
  auto scope =
      manifest::resolve_scope(*table, inv.command, inv.window_label, inv.origin.is_local());
  if (auto ok = manifest::check_open_url(scope, url, with); !ok)
    return Err(ModuleError::forbidden(std::move(ok).error()));
  return launched(call.app.backend().launch(open_argv(with, url)));
}

ModuleDone open_path(const manifest::PermissionTable* table, std::string path, std::string with,
                     shell::Call& call) {
  const Invocation& inv = call.inv;
  auto scope =
      manifest::resolve_scope(*table, inv.command, inv.window_label, inv.origin.is_local());
  // The path variables let scope entries written with them be compared with the path.
  if (auto ok = manifest::check_open_path(scope, path, call.app.path().variables(), with); !ok)
    return Err(ModuleError::forbidden(std::move(ok).error()));
  return launched(call.app.backend().launch(open_argv(with, path)));
}

// Each path is checked in turn, its kind and then its place. Showing a file runs nothing, so a
// page may show what its opener scope admits and also what it may read through "fs" anyway (a
// download in its folder).
void reveal_item_in_dir(const manifest::PermissionTable* table, shell::Call& call) {
  const Invocation& inv = call.inv;
  App& app = call.app;
  // This command answers by itself, so refusals are sent straight to the responder.
  auto refuse = [&](ModuleError e) { shell::send_reply(inv.responder, ModuleDone(Err(e))); };
  // A missing or non-array "paths" is refused.
  auto it = inv.args.find("paths");
  if (it == inv.args.end() || !it->is_array())
    return refuse(
        ModuleError::invalid_argument(inv.arg_error("paths", "expected an array of strings")));
  const auto own =
      manifest::resolve_scope(*table, inv.command, inv.window_label, inv.origin.is_local());
  // The scope the page has for "plugin:fs|read_file", from the same window and origin.
  const auto readable = manifest::resolve_scope(*table, "plugin:fs|read_file", inv.window_label,
                                                inv.origin.is_local());
  const auto& dirs = app.path().variables();
  std::vector<fs::path> paths;
  for (const auto& p : *it) {
    if (!p.is_string())
      return refuse(
          ModuleError::invalid_argument(inv.arg_error("paths", "expected an array of strings")));
    fs::path path = p.get<std::string>();
    // Either scope suffices; the first refused path ends the command, and nothing is revealed.
    if (!manifest::path_scope_allows(own, path, dirs) &&
        !manifest::path_scope_allows(readable, path, dirs))
      return refuse(ModuleError::forbidden(manifest::open_path_refused_text(path.string())));
    // The path is checked as given and normalized only afterwards.
    paths.push_back(path.lexically_normal());
  }
  // The bus call waits for the file manager: never on the main thread.
  app.runtime().post_blocking([&app, paths = std::move(paths), responder = inv.responder] {
    responder.finish(shell::reveal_items(app.backend(), paths));
  });
}

std::unique_ptr<shell::Module> opener_module(const manifest::PermissionTable& table) {
  auto m = std::make_unique<PlatformModule>("opener");
  const auto permissions = bind::given(&table);
  m->on<&open_url>("open_url", permissions, text<"url">, text_or_empty<"with">)
      .on<&open_path>("open_path", permissions, text<"path">, text_or_empty<"with">)
      .on<&reveal_item_in_dir>("reveal_item_in_dir", permissions);
  return m;
}

// Only mail, telephone and web addresses are opened.
ModuleDone shell_open(std::string path, shell::Call& call) {
  static const std::regex allowed(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  // A mailto address that attaches a file is refused even when it matches.
  if (!std::regex_match(path, allowed) || manifest::mailto_attaches_file(path)) {
    return Err(
        ModuleError::forbidden(fmt::format("Scoped shell IO error: not allowed to open {}", path)));
  }
  return launched(call.app.backend().launch({"xdg-open", path}));
}

std::unique_ptr<shell::Module> shell_module() {
  auto m = std::make_unique<PlatformModule>("shell");
  m->on<&shell_open>("open", text<"path">);
  return m;
}

// "process": the page ends the program, or asks for it to start again once it has ended.
class ProcessModule : public PlatformModule {
 public:
  ProcessModule() : PlatformModule("process") {
    // Bound with `this`; the table is part of this module.
    on<&ProcessModule::exit>("exit", this).on<&ProcessModule::restart>("restart", this);
  }
  bool restart_requested() const { return restart_; }

 private:
  // A code that is no whole number exits with 0.
  void exit(shell::Call& call) {
    // A missing code also exits with 0.
    int code = 0;
    const auto& args = call.inv.args;
    if (auto it = args.find("code"); it != args.end() && it->is_number_integer())
      code = it->get<int>();
    // Answered before the exit starts, so the page gets its reply.
    call.inv.responder.resolve(nullptr);
    call.app.exit(code);
  }
  // The new process starts only once this one has shut down (restart_requested()).
  void restart(shell::Call& call) {
    // Read afterwards through restart_requested.
    restart_ = true;
    call.inv.responder.resolve(nullptr);
    call.app.exit(0);
  }

  bool restart_ = false;
};

// Page levels 1, 2, 4 and 5 map to Trace, Debug, Warn and Error; 3 and any other value map to
// Info.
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
  // One digit is enough: webview_log_level turns facade levels 1 to 5 into 5 to 1, so Error (1) is
  // written as 5.
  out += static_cast<char>('0' + webview_log_level(static_cast<int>(level)));
  out += ",\"message\":";
  shell::append_json_string(out, message);
  out += '}';
}

// A level other than 1 to 5 is refused rather than logged at Info.
ModuleDone log(std::string message, shell::Call& call) {
  const Invocation& inv = call.inv;
  // With no "level" the message is logged at Info.
  int level = 3;
  if (auto it = inv.args.find("level"); it != inv.args.end()) {
    // A non-integer is refused too, even one between 1 and 5.
    const bool fits = it->is_number_integer() && *it >= 1 && *it <= 5;
    if (!fits) {
      return Err(ModuleError::invalid_argument(fmt::format(
          "invalid args `level` for command `{}`: expected an integer from 1 to 5", inv.command)));
    }
    level = it->get<int>();
  }
  std::string target = "webview";
  // A non-empty string location gives the target "webview:<location>"; anything else leaves
  // "webview".
  if (auto it = inv.args.find("location"); it != inv.args.end() && it->is_string()) {
    if (const auto& loc = it->get_ref<const std::string&>(); !loc.empty()) target += ":" + loc;
  }
  logging::log(target, facade_level(level), message);
  return {};
}

class LogModule : public PlatformModule {
 public:
  LogModule() : PlatformModule("log") { on<&log>("log", text<"message">); }
  // Removes the sink, so later records no longer reach the app the sink captured.
  ~LogModule() override { logging::set_webview_sink(nullptr); }

  Result<void, std::string> init(shell::ModuleContext& ctx) override {
    App& app = ctx.app();
    // Without a log directory there is no file log; a file that cannot be opened is only reported
    // on stderr and init still succeeds.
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
          // 48 bytes of room for the wrapping text around the message.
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
// module's extra arguments. The entry's path is worked out on the main thread; reading and
// writing it run on the blocking pool.
struct AutostartEntry {
  using value_type = fs::path;
  static Result<fs::path, ModuleError> take(const shell::Call& call) {
    // A config directory that cannot be resolved makes the command unavailable; the entry is
    // <config>/autostart/<app name>.desktop.
    auto config = call.app.path().resolve(shell::BaseDirectory::Config);
    if (!config) return Err(ModuleError::unavailable(std::move(config).error()));
    return *config / "autostart" / fmt::format("{}.desktop", call.app.info().name);
  }
};

struct AppName {
  using value_type = std::string;
  static Result<std::string, ModuleError> take(const shell::Call& call) {
    return call.app.info().name;
  }
};

ModuleReply autostart_is_enabled(fs::path p) {
  std::error_code ec;
  // An error while checking counts as not enabled.
  return json(fs::exists(p, ec));
}

ModuleDone autostart_enable(fs::path p, std::string name, std::vector<std::string> extra_args) {
  std::error_code ec;
  // The running executable's path, read from the /proc link.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err(ModuleError::io(fmt::format("the executable is unknown: {}", ec.message())));
  // Desktop-entry quoting: every argument in double quotes, with \ " ` $ escaped.
  auto quote = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      // Example: the argument a$b is written as "a\$b".
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  std::string exec = quote(exe.string());
  for (const auto& a : extra_args) exec += " " + quote(a);
  // The error from making the folder is left in ec and not read; a missing folder shows up as the
  // write failing below.
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::trunc);
  out << "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" << name << "\nExec=" << exec
      << "\nStartupNotify=false\nTerminal=false\n";
  // Closed before the answer: a caller reading the entry after it must find it whole.
  out.close();
  // Checked after close, so a failed open, write or flush all land here.
  if (!out) return Err(ModuleError::io(fmt::format("failed to write {}", p.string())));
  return {};
}

ModuleDone autostart_disable(fs::path p) {
  std::error_code ec;
  // Removing an entry that does not exist is not an error, so disabling twice succeeds.
  fs::remove(p, ec);
  if (ec)
    return Err(ModuleError::io(fmt::format("failed to remove {}: {}", p.string(), ec.message())));
  return {};
}

std::unique_ptr<shell::Module> autostart_module(std::vector<std::string> extra_args) {
  auto m = std::make_unique<PlatformModule>("autostart");
  // Each entry is worked out by AutostartEntry on the main thread; the functions themselves run on
  // the blocking pool.
  m->on_blocking<&autostart_is_enabled>("is_enabled", AutostartEntry{})
      .on_blocking<&autostart_enable>("enable", AutostartEntry{}, AppName{},
                                      bind::given(std::move(extra_args)))
      .on_blocking<&autostart_disable>("disable", AutostartEntry{});
  return m;
}

ModuleDone updater_no_endpoints() {
  // "check" and "download_and_install" always answer unavailable with kNoEndpoints.
  return Err(ModuleError::unavailable(std::string(manifest::kNoEndpoints)));
}

// A package is checked against the manifest's key before anything else happens to it.
ModuleDone updater_install(shell::Call& call) {
  const Invocation& inv = call.inv;
  auto bytes = inv.args.find("bytes");
  auto signature = inv.args.find("signature");
  // Both arguments are checked before any bytes are decoded.
  if (bytes == inv.args.end() || !bytes->is_array())
    return Err(ModuleError::invalid_argument(inv.arg_error("bytes", "expected an array of bytes")));
  if (signature == inv.args.end() || !signature->is_string())
    return Err(ModuleError::invalid_argument(inv.arg_error("signature", "expected a string")));
  auto data = shell::bytes_from_json(*bytes);
  if (!data) {
    return Err(ModuleError::invalid_argument(
        fmt::format("invalid args `bytes` for command `{}`: expected bytes", inv.command)));
  }
  // A bad signature is answered as forbidden; a package that passes is still answered as not
  // available.
  if (auto ok = manifest::verify_update_signature(*data, signature->get<std::string>()); !ok)
    return Err(ModuleError::forbidden(std::move(ok).error()));
  return Err(ModuleError::unavailable(shell::not_available_text("updater", "install")));
}

std::unique_ptr<shell::Module> updater_module() {
  auto m = std::make_unique<PlatformModule>(
      "updater", [](shell::ModuleContext& ctx) -> Result<void, std::string> {
        // The module reads its configuration from the manifest: the key and the install mode.
        const json* config = ctx.config();
        // A missing configuration or one without "pubkey" fails the module's start.
        if (!config || !config->contains("pubkey"))
          return Err(std::string("the updater has no public key"));
        return {};
      });
  m->on<&updater_no_endpoints>("check")
      .on<&updater_no_endpoints>("download_and_install")
      .on<&updater_install>("install");
  return m;
}

}  // namespace

bool restart_requested(const shell::App& app) {
  // No "process" module, or one of another type, counts as no restart requested.
  const auto* process = app.module_as<ProcessModule>("process");
  return process && process->restart_requested();
}

int webview_log_level(int facade_level) {
  // The facade counts Error 1 ... Trace 5; pages count the other way round.
  return 6 - facade_level;
}

std::vector<std::unique_ptr<shell::Module>> make_platform_modules(
    const manifest::PermissionTable& table, std::vector<std::string> args,
    shell::SecondInstanceHandler on_second_instance, media_ipc::MediaHelper& media) {
  // "upload" is registered only as an unavailable module.
  std::vector<std::unique_ptr<shell::Module>> out;
  out.push_back(os_module());
  out.push_back(std::make_unique<HttpModule>(table));
  out.push_back(std::make_unique<shell::UnavailableModule>("upload"));
  out.push_back(std::make_unique<SqlModule>());
  out.push_back(std::make_unique<NotificationModule>());
  out.push_back(std::make_unique<ProcessModule>());
  out.push_back(shell_module());
  out.push_back(std::make_unique<DialogModule>());
  out.push_back(opener_module(table));
  out.push_back(std::make_unique<FsModule>(table));
  out.push_back(std::make_unique<ClipboardModule>(nullptr, media));
  out.push_back(mic_recorder_module());
  out.push_back(std::make_unique<LogModule>());
  // The autostart entry always adds these two arguments after the executable.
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
