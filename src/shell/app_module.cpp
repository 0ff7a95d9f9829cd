// The "app", "event" and "path" modules: the program's identity and theme, the page's events
// and the paths of its directories.
#include <atomic>
#include <filesystem>

#include "shell/bundle.h"
#include "shell/core_module_args.h"

namespace zephyn::shell::builtin {

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- app

ModuleReply app_name(Call& call) { return json(call.app.info().name); }
ModuleReply app_version(Call& call) { return json(call.app.info().version); }
ModuleReply app_identifier(Call& call) { return json(call.app.info().identifier); }
// Answers true without looking at the app.
ModuleReply supports_multiple_windows() { return json(true); }

// The install kind is read from the running executable's path. A path that matches no package
// prefix, or one that cannot be read, is sent as null.
ModuleReply bundle_type_of_program() {
  auto bundle = bundle_type(running_executable());
  return bundle ? json(*bundle) : json(nullptr);
}

// Whatever add_app_listener returns for the new listener is the reply.
ModuleReply register_listener(std::string event, Channel handler, Call& call) {
  return json(call.app.add_app_listener(std::move(event), std::move(handler)));
}

// A handler id: a whole number from 0 up.
std::optional<std::uint64_t> read_handler_id(const json& args, std::string_view key) {
  // A missing key, a non-integer or a negative number gives nullopt. The registration pairs that
  // with the text "expected a handler id".
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0)
    return std::nullopt;
  return it->get<std::uint64_t>();
}

// Fails as not_found when the event has no listener with that id.
ModuleDone remove_listener(std::string event, std::uint64_t id, Call& call) {
  if (!call.app.remove_app_listener(event, id))
    return Err(ModuleError::not_found(fmt::format("no listener {} for event `{}`", id, event)));
  return {};
}

ModuleDone set_app_theme(std::optional<Theme> theme, Call& call) {
  call.app.set_app_theme(theme);
  return {};
}

// ---------------------------------------------------------------- event

// Pages receive every event that targets them and keep their own handler lists; the native
// side only hands out handler ids.
using HandlerIds = std::shared_ptr<std::atomic<std::uint64_t>>;

// Every call takes the next id from the shared counter, which starts at 1: the first listen
// answers 1, the next 2. fetch_add keeps ids distinct across threads. The name is checked first,
// so a refused name uses no id.
ModuleReply listen(HandlerIds next_id, std::string event) {
  if (!is_valid_event_name(event))
    return Err(ModuleError::invalid_argument(fmt::format("invalid event name `{}`", event)));
  return json(next_id->fetch_add(1));
}

// There is nothing native to undo, since pages keep their own handler lists, so it answers null.
ModuleReply unlisten() { return json(nullptr); }

// Whatever the page sends under `key`, null when nothing.
std::optional<json> read_payload(const json& args, std::string_view key) {
  // A missing key gives null rather than a failure.
  return args.value(std::string(key), json(nullptr));
}

// A window label, as a string or an object's `label`; none, "" or "*" for every target.
std::optional<EventTarget> read_event_target(const json& args, std::string_view key) {
  // For example, "main" and {"label": "main"} both target the window main. A missing key, a
  // number, or an object without label targets every window.
  auto it = args.find(key);
  std::string label;
  if (it != args.end() && it->is_string())
    label = it->get<std::string>();
  else if (it != args.end() && it->is_object() && it->contains("label"))
    label = (*it)["label"].get<std::string>();
  return label.empty() || label == "*" ? EventTarget::any() : EventTarget::window(label);
}

// The caller's own window label is passed as the sender, and the event goes to every target.
ModuleDone emit(std::string event, json payload, Call& call) {
  return done(call.app.emit_from_page(call.inv.window_label, EventTarget::any(), event, payload));
}

ModuleDone emit_to(std::string event, EventTarget target, json payload, Call& call) {
  return done(call.app.emit_from_page(call.inv.window_label, target, event, payload));
}

// ---------------------------------------------------------------- path

std::optional<std::vector<std::string>> read_string_list(const json& args, std::string_view key) {
  // Any non-string element refuses the whole list: ["a", 1] gives nullopt, not ["a"].
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& p : *it) {
    if (!p.is_string()) return std::nullopt;
    out.push_back(p.get<std::string>());
  }
  return out;
}

// An empty rel resolves the base directory itself. An unknown directory name is refused with the
// name quoted as JSON.
ModuleReply resolve_directory(std::string directory, std::string rel, Call& call) {
  auto dir = base_directory_from_name(directory);
  if (!dir)
    return Err(
        ModuleError::invalid_argument(fmt::format("unknown directory {}", json(directory).dump())));
  auto r = rel.empty() ? call.app.path().resolve(*dir) : call.app.path().resolve(*dir, rel);
  if (!r) return Err(ModuleError::failed(r.error()));
  return json(r->string());
}

// Parts are joined with fs::path's /=, so an absolute part replaces everything before it. The
// result is normalized lexically, without touching the disk: ["a", "..", "b"] gives "b".
ModuleReply join(std::vector<std::string> parts) {
  fs::path out;
  for (const auto& p : parts) out /= p;
  return json(out.lexically_normal().string());
}

// The parts are joined onto the current directory. If that directory cannot be read, ec is set,
// the start is an empty path, and the result is the same as join.
ModuleReply resolve(std::vector<std::string> parts) {
  std::error_code ec;
  fs::path out = fs::current_path(ec);
  for (const auto& p : parts) out /= p;
  return json(out.lexically_normal().string());
}

ModuleReply normalize(std::string path) { return json(fs::path(path).lexically_normal().string()); }

ModuleReply dirname(std::string path) {
  const fs::path p(path);
  if (!p.has_parent_path()) return Err(ModuleError::invalid_argument("path has no parent"));
  return json(p.parent_path().string());
}

// `ext` (with or without its dot) comes off the end, unless it is the whole name.
ModuleReply basename(std::string path, std::string ext) {
  // Only the file name counts, and ext gains a leading dot if it lacks one. ("/a/b.txt", "txt")
  // gives "b", while ("/a/.txt", ".txt") keeps ".txt".
  std::string name = fs::path(path).filename().string();
  if (!ext.empty() && ext.front() != '.') ext.insert(ext.begin(), '.');
  if (name.size() > ext.size() && name.ends_with(ext)) name.resize(name.size() - ext.size());
  return json(name);
}

// The reply drops the leading dot: "a/b.tar.gz" answers "gz". A name with no extension, including
// a dotfile such as ".bashrc", is refused.
ModuleReply extname(std::string path) {
  std::string ext = fs::path(path).extension().string();
  if (ext.empty()) return Err(ModuleError::invalid_argument("path has no extension"));
  return json(ext.substr(1));
}

ModuleReply is_absolute(std::string path) { return json(fs::path(path).is_absolute()); }

}  // namespace

// toolkit_version is answered by the same function as version, so both give the app's version.
std::unique_ptr<Module> app_module() {
  auto m = std::make_unique<TableModule>("app");
  m->on<&app_name>("name")
      .on<&app_version>("version")
      .on<&app_identifier>("identifier")
      .on<&supports_multiple_windows>("supports_multiple_windows")
      .on<&app_version>("toolkit_version")
      .on<&bundle_type_of_program>("bundle_type")
      .on<&register_listener>("register_listener", string_arg<"event">, bind::channel<"handler">)
      .on<&remove_listener>("remove_listener", string_arg<"event">,
                            checked<&read_handler_id, "id", "expected a handler id">)
      .on<&set_app_theme>("set_app_theme", theme_arg<"theme">);
  return m;
}

std::unique_ptr<Module> event_module() {
  // One counter is made for each module this function builds, and it is handed to every listen
  // call of that module.
  const auto next_id = bind::given(std::make_shared<std::atomic<std::uint64_t>>(1));
  // read_payload never fails, so emit and emit_to get null when the page sends no payload.
  constexpr auto payload = lenient<&read_payload, "payload">;
  auto m = std::make_unique<TableModule>("event");
  m->on<&listen>("listen", next_id, string_arg<"event">)
      .on<&unlisten>("unlisten")
      .on<&emit>("emit", string_arg<"event">, payload)
      .on<&emit_to>("emit_to", string_arg<"event">, lenient<&read_event_target, "target">, payload);
  return m;
}

std::unique_ptr<Module> path_module() {
  constexpr auto path = string_arg<"path">;
  // A paths value that is missing or not all strings is refused with "expected an array of
  // strings".
  constexpr auto paths = checked<&read_string_list, "paths", "expected an array of strings">;
  auto m = std::make_unique<TableModule>("path");
  // The relative part is read by read_text_or_empty, and an empty one resolves the named directory
  // itself.
  m->on<&resolve_directory>("resolve_directory", string_arg<"directory">,
                            lenient<&read_text_or_empty, "path">)
      .on<&join>("join", paths)
      .on<&resolve>("resolve", paths)
      .on<&normalize>("normalize", path)
      .on<&dirname>("dirname", path)
      .on<&basename>("basename", path, lenient<&read_text_or_empty, "ext">)
      .on<&extname>("extname", path)
      .on<&is_absolute>("is_absolute", path);
  return m;
}

}  // namespace zephyn::shell::builtin
