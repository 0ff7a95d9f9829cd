/*
 * Holds the build's fixed identity, packaging and front-end data as function-local statics and
 * constant arrays, and parses semantic version text. Each record accessor builds its record on its
 * first call and returns a reference valid for the rest of the process, while the span accessors
 * expose the constant arrays directly. package_info relies on parse_semantic_version accepting the
 * version constant.
 */
#include "manifest/identity.h"

#include <charconv>

namespace zephyn::manifest {
namespace {

constexpr std::string_view kVersionText = "3.0.9";

constexpr std::string_view kCapabilities[] = {"default-capability", "mobile-capability",
                                              "desktop-capability"};

constexpr std::string_view kCoreMembers[] = {"app",   "core",    "dpi",           "event",
                                             "image", "menu",    "mocks",         "path",
                                             "tray",  "webview", "webviewWindow", "window"};

// Each pair ties a module's registration name to the member it adds to the global front-end
// object, and the span reports them in this order.
constexpr GlobalScriptMember kModuleMembers[] = {
    {"autostart", "autostart"},
    {"clipboard-manager", "clipboardManager"},
    {"dialog", "dialog"},
    {"fs", "fs"},
    {"global-shortcut", "globalShortcut"},
    {"http", "http"},
    {"log", "log"},
    {"notification", "notification"},
    {"opener", "opener"},
    {"os", "os"},
    {"process", "process"},
    {"shell", "shell"},
    {"sql", "sql"},
    {"updater", "updater"},
    {"upload", "upload"},
};

constexpr std::string_view kIcons[] = {
    "icons/32x32.png",
    "icons/128x128.png",
    "icons/128x128@2x.png",
    "icons/icon.icns",
    "icons/icon.ico",
    "icons/icon.png",
    "icons/Square30x30Logo.png",
    "icons/Square44x44Logo.png",
    "icons/Square71x71Logo.png",
    "icons/Square89x89Logo.png",
    "icons/Square107x107Logo.png",
    "icons/Square142x142Logo.png",
    "icons/Square150x150Logo.png",
    "icons/Square284x284Logo.png",
    "icons/Square310x310Logo.png",
    "icons/StoreLogo.png",
};

// Rejects empty text, leading zeros ("01" fails, "0" passes), any non-digit and values beyond 64
// bits, because from_chars then reports an error or stops before the end.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  // No leading zeros, as semantic versions require.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Build metadata is split off at the first '+' before any '-' is looked for, so a dash inside the
// metadata is not taken for a pre-release: "1.2.3-rc.1+b-5" yields 1, 2, 3, pre-release "rc.1" and
// metadata "b-5". Pre-release text is only checked for being non-empty.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build_metadata = text.substr(plus + 1);
    if (v.build_metadata.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = text.substr(dash + 1);
    if (v.pre_release.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

const Identity& identity() {
  static const Identity id{"Zephyn", kVersionText, "com.zephyn.pc"};
  return id;
}

const PackageInfo& package_info() {
  // The version text is a constant of the build and always parses.
  static const PackageInfo info{"Zephyn", *parse_semantic_version(kVersionText), "", "Zephyn",
                                "zephyn"};
  return info;
}

const FrontendSource& frontend_source() {
  static const FrontendSource src{"http://127.0.0.1:6130/", "127.0.0.1", 6130, "../dist"};
  return src;
}

const SecuritySettings& security_settings() {
  static const SecuritySettings s{false, false, false, kCapabilities};
  return s;
}

bool uses_dev_server() {
#ifdef ZEPHYN_DEV_SERVER
  return true;
#else
  return false;
#endif
}

std::span<const std::string_view> global_core_members() { return kCoreMembers; }
std::span<const GlobalScriptMember> global_module_members() { return kModuleMembers; }

const Packaging& packaging() {
  static const Packaging p{kIcons, "./copyright/License.rtf", true};
  return p;
}

}  // namespace zephyn::manifest
