// Who the application is: name, version, identifier, where its front end comes from, how pages
// are guarded and how it is packaged. Every value is a constant of the build.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zephyn::manifest {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string_view pre_release;     // empty: none
  std::string_view build_metadata;  // empty: none

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct Identity {
  std::string_view product_name;  // "Zephyn"
  std::string_view version;       // "3.0.9"
  std::string_view identifier;    // "com.zephyn.pc": names the per-user folders
};

struct PackageInfo {
  std::string_view name;  // "Zephyn"
  SemanticVersion version;
  std::string_view authors;  // empty
  std::string_view description;
  std::string_view crate_name;  // code-package name, "zephyn"
};

// The development server is used only by builds made with ZEPHYN_DEV_SERVER.
struct FrontendSource {
  std::string_view dev_url;    // "http://127.0.0.1:6130/"
  std::string_view dev_host;   // "127.0.0.1"
  std::uint16_t dev_port = 0;  // 6130
  std::string_view dist_dir;   // "../dist", relative to the manifest's source folder
};

struct SecuritySettings {
  // No content-security policy, for release and development builds alike.
  bool has_csp = false;
  bool freeze_prototype = false;
  bool isolation = false;
  // The local-file scheme serves only paths under the file-system scope's path patterns
  // (local_file_allowed() in scope.h), not the whole disk.
  std::span<const std::string_view> capabilities;  // "default-capability", ...
};

// One module member of the global front-end object, and the module that adds it.
struct GlobalScriptMember {
  std::string_view module;  // registration name, "clipboard-manager"
  std::string_view member;  // member name, "clipboardManager"
};

struct Packaging {
  std::span<const std::string_view> icons;  // installer icon files, in order
  std::string_view license_file;
  bool allow_downgrades = true;
};

const Identity& identity();
const PackageInfo& package_info();
const FrontendSource& frontend_source();
const SecuritySettings& security_settings();
// Whether this build loads its pages from the development server.
bool uses_dev_server();

// The global front-end object: the core members every webview gets, then one member for
// each module that has a front-end interface ("mic-recorder" has none), in injection order.
std::span<const std::string_view> global_core_members();
std::span<const GlobalScriptMember> global_module_members();

const Packaging& packaging();

// Parses "MAJOR.MINOR.PATCH[-pre][+build]"; the parts point into `text`.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace zephyn::manifest
