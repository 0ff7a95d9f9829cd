// The application manifest: one read-only record made once at start-up.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "manifest/icon.h"
#include "manifest/identity.h"
#include "manifest/permissions.h"
#include "manifest/scope.h"
#include "manifest/updater.h"
#include "manifest/windows.h"

namespace zephyn::manifest {

// Everything but the embedded front end, which the shell attaches from its own asset table.
struct AppManifest {
  const Identity* identity = nullptr;
  std::span<const WindowConfig> windows;
  const SecuritySettings* security = nullptr;
  const nlohmann::json* module_configuration = nullptr;
  const PackageInfo* package = nullptr;
  const FrontendSource* frontend = nullptr;
  IconImage default_window_icon;
  const PermissionTable* permissions = nullptr;
  std::span<const std::string_view> global_core_members;
  std::span<const GlobalScriptMember> global_module_members;
  const Packaging* packaging = nullptr;
};

// Straight-line: points every field at its constant; reads nothing from outside.
AppManifest build_app_manifest();

}  // namespace zephyn::manifest
