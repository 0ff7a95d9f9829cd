/*
 * Serves file-system commands. Each command takes a path from the invocation's arguments and
 * resolves it against a named base directory, or else requires it to be absolute. It then checks
 * the path against the scope granted to the calling command and window before touching the disk.
 * The constructor registers every command in commands_ through one wrapper that does this
 * resolution and posts the scope check and the work, together, to the shared runtime's blocking
 * executor, which sends the reply. init must run before any command, since it creates the scope
 * the wrapper copies at each call; invoke only forwards to the table.
 */
#include "lib/plugins/fs_module.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <fstream>
#include <iterator>

#include "base/async_runtime.h"
#include "shell/app.h"

namespace zephyn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The path argument under `key`, joined onto `options.baseDir` when one is named.
Result<fs::path, std::string> path_arg(shell::App& app, const shell::Invocation& inv,
                                       const char* key = "path") {
  // A missing or non-string argument rejects with the invocation's own missing-key text.
  auto it = inv.args.find(key);
  if (it == inv.args.end() || !it->is_string()) return Err(inv.missing_key_text(key));
  fs::path p = it->get<std::string>();
  auto options = inv.args.find("options");
  // A string baseDir must name a known base directory, under which app.path().resolve places the
  // path; an unknown name fails, quoting the name as it appears in the JSON.
  if (options != inv.args.end() && options->is_object()) {
    if (auto base = options->find("baseDir"); base != options->end() && base->is_string()) {
      auto dir = shell::base_directory_from_name(base->get<std::string>());
      if (!dir) return Err(fmt::format("unknown base directory {}", base->dump()));
      return app.path().resolve(*dir, p);
    }
  }
  // Without a base directory only absolute paths pass. Lexical normalising then folds dot segments
  // without touching the disk, so /data/a/../b becomes /data/b before the scope check.
  if (!p.is_absolute())
    return Err(fmt::format("path {} must be absolute or name a base directory", p.string()));
  return p.lexically_normal();
}

// True only when options is an object whose key holds the boolean true; a string "true" or the
// number 1 counts as false.
bool option(const shell::Invocation& inv, const char* key) {
  auto options = inv.args.find("options");
  if (options == inv.args.end() || !options->is_object()) return false;
  auto it = options->find(key);
  return it != options->end() && it->is_boolean() && it->get<bool>();
}

// follow picks status (through links) or symlink_status (the link itself) for the type and size,
// while isSymlink always looks at the link itself. Errors go into one shared error code and are
// not reported, so an unreadable entry just shows false flags and a size of 0.
json stat_json(const fs::path& p, bool follow) {
  std::error_code ec;
  auto st = follow ? fs::status(p, ec) : fs::symlink_status(p, ec);
  json out{{"isFile", fs::is_regular_file(st)},
           {"isDirectory", fs::is_directory(st)},
           {"isSymlink", fs::is_symlink(fs::symlink_status(p, ec))},
           {"size", fs::is_regular_file(st) ? fs::file_size(p, ec) : 0}};
  auto mtime = fs::last_write_time(p, ec);
  if (!ec) {
    // The modification time becomes milliseconds since the Unix epoch through the system clock;
    // when it cannot be read, mtime is null.
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::file_clock::to_sys(mtime).time_since_epoch());
    out["mtime"] = since.count();
  } else {
    out["mtime"] = nullptr;
  }
  return out;
}

}  // namespace

FsModule::FsModule(const manifest::PermissionTable& table) : table_(table) {
  // Each command: resolve the path, check it against the scope, then do the work. The check
  // (it resolves links) and the work touch the disk, so both run on the blocking pool and
  // answer from there: the main thread goes on answering meanwhile.
  auto checked = [this](auto work) {
    return [this, work](shell::App& app, shell::Invocation& inv) {
      auto p = path_arg(app, inv);
      // A bad path is rejected right here on the calling thread, before any disk work is queued.
      if (!p) return (void)inv.responder.reject(p.error());
      // The scope granted depends on the command, the calling window and whether the page's origin
      // is local.
      auto resolved =
          manifest::resolve_scope(table_, inv.command, inv.window_label, inv.origin.is_local());
      // scope_ is copied when the command runs, so init must already have set it. The Invocation
      // is moved into the job, which makes the job the one that replies; the caller's object is
      // left moved from.
      auto job = [work, scope = scope_, resolved = std::move(resolved), path = std::move(*p),
                  inv = std::move(inv)] {
        // A path outside the scope is rejected with the scope's own error, and the work never
        // runs.
        if (auto ok = scope->check(resolved, path); !ok)
          return (void)inv.responder.reject(ok.error());
        inv.responder.reply(work(inv, path));
      };
      boost::asio::post(Runtime::shared().blocking_executor(), std::move(job));
    };
  };
  using R = shell::InvokeReply;
  commands_
      .on("read_file", checked([](const shell::Invocation&, const fs::path& p) -> R {
            // The whole file is read as bytes and answered as a JSON array of numbers, one per
            // byte.
            std::ifstream in(p, std::ios::binary);
            if (!in) return Err(fmt::format("failed to open file at path: {}", p.string()));
            std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                            std::istreambuf_iterator<char>());
            return json(bytes);
          }))
      .on("read_text_file", checked([](const shell::Invocation&, const fs::path& p) -> R {
            // The file is read in binary mode, so the text comes back byte for byte with no
            // newline translation.
            std::ifstream in(p, std::ios::binary);
            if (!in) return Err(fmt::format("failed to open file at path: {}", p.string()));
            return json(std::string((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>()));
          }))
      .on("write_text_file", checked([](const shell::Invocation& inv, const fs::path& p) -> R {
            auto data = inv.args.find("data");
            if (data == inv.args.end() || !data->is_string())
              return Err(inv.missing_key_text("data"));
            // With append the data goes to the end of an existing file; otherwise the file is
            // truncated. In both modes the file is created when it is missing.
            std::ofstream out(
                p, std::ios::binary | (option(inv, "append") ? std::ios::app : std::ios::trunc));
            if (!out) return Err(fmt::format("failed to open file at path: {}", p.string()));
            out << data->get_ref<const std::string&>();
            return json(nullptr);
          }))
      .on("write_file", checked([](const shell::Invocation& inv, const fs::path& p) -> R {
            auto data = inv.args.find("data");
            if (data == inv.args.end() || !data->is_array())
              return Err(inv.missing_key_text("data"));
            std::string bytes;
            for (const auto& b : *data) {
              // Each element must be an unsigned JSON number no greater than 255. For example,
              // [72, 105] writes the two bytes of "Hi", while -1 or 256 rejects the whole call
              // before the file is opened.
              if (!b.is_number_unsigned() || b.get<unsigned>() > 255)
                return Err(std::string("data must be bytes"));
              bytes.push_back(static_cast<char>(b.get<unsigned>()));
            }
            std::ofstream out(
                p, std::ios::binary | (option(inv, "append") ? std::ios::app : std::ios::trunc));
            if (!out) return Err(fmt::format("failed to open file at path: {}", p.string()));
            out << bytes;
            return json(nullptr);
          }))
      .on("exists", checked([](const shell::Invocation&, const fs::path& p) -> R {
            std::error_code ec;
            // Any error while checking answers false instead of failing.
            return json(fs::exists(p, ec));
          }))
      .on("mkdir", checked([](const shell::Invocation& inv, const fs::path& p) -> R {
            std::error_code ec;
            // An existing directory is not an error for either call; without recursive, a missing
            // parent fails.
            if (option(inv, "recursive"))
              fs::create_directories(p, ec);
            else
              fs::create_directory(p, ec);
            if (ec)
              return Err(fmt::format("failed to create directory at path: {}: {}", p.string(),
                                     ec.message()));
            return json(nullptr);
          }))
      .on("remove", checked([](const shell::Invocation& inv, const fs::path& p) -> R {
            std::error_code ec;
            // Recursive removal of a missing path succeeds, because remove_all reports no error
            // for it. The plain remove returns false without an error in that case, and that is
            // turned into a not-found error here.
            if (option(inv, "recursive"))
              fs::remove_all(p, ec);
            else if (!fs::remove(p, ec) && !ec)
              ec = std::make_error_code(std::errc::no_such_file_or_directory);
            if (ec)
              return Err(fmt::format("failed to remove path: {}: {}", p.string(), ec.message()));
            return json(nullptr);
          }))
      .on("read_dir", checked([](const shell::Invocation&, const fs::path& p) -> R {
            std::error_code ec;
            json out = json::array();
            // A directory that cannot be opened yields an empty range and leaves its error in ec,
            // which is reported after the loop. Each entry's name is the file name alone, without
            // the directory.
            for (const auto& e : fs::directory_iterator(p, ec)) {
              out.push_back({{"name", e.path().filename().string()},
                             {"isDirectory", e.is_directory()},
                             {"isFile", e.is_regular_file()},
                             {"isSymlink", e.is_symlink()}});
            }
            if (ec)
              return Err(fmt::format("failed to read directory at path: {}: {}", p.string(),
                                     ec.message()));
            return out;
          }))
      .on("stat", checked([](const shell::Invocation&, const fs::path& p) -> R {
            std::error_code ec;
            // exists follows links, so stat of a dangling link fails here, while lstat, which
            // tests the link itself, succeeds.
            if (!fs::exists(p, ec))
              return Err(fmt::format("failed to get metadata of path: {}", p.string()));
            return stat_json(p, true);
          }))
      .on("lstat", checked([](const shell::Invocation&, const fs::path& p) -> R {
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(p, ec))) {
              return Err(fmt::format("failed to get metadata of path: {}", p.string()));
            }
            return stat_json(p, false);
          }));
}

Result<void, std::string> FsModule::init(shell::ModuleContext& ctx) {
  // The scope is built from the app's path variables; every command relies on it being set before
  // the first one arrives.
  scope_ = std::make_shared<manifest::FsScope>(ctx.app().path().variables());
  return {};
}

void FsModule::invoke(shell::App& app, shell::Invocation& inv, std::string_view command) {
  // The registered table does the lookup by name and runs the matching handler.
  commands_.invoke(app, inv, command);
}

}  // namespace zephyn
