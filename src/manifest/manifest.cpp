/*
 * Fills the manifest with pointers and spans to the other manifest sources' static constants, so
 * every field stays valid for the whole process.
 */
#include "manifest/manifest.h"

namespace zephyn::manifest {

AppManifest build_app_manifest() {
  AppManifest m;
  m.identity = &identity();
  m.windows = window_configs();
  m.security = &security_settings();
  m.module_configuration = &module_configuration();
  m.package = &package_info();
  m.frontend = &frontend_source();
  m.default_window_icon = default_window_icon();
  m.permissions = &permission_table();
  m.global_core_members = global_core_members();
  m.global_module_members = global_module_members();
  m.packaging = &packaging();
  return m;
}

}  // namespace zephyn::manifest
