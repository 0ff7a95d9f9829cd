#include "base/dynamic_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <string_view>

namespace zephyn {

DynamicLibrary::DynamicLibrary(const char* soname) : soname_(soname) {
  // Local: the library's names stay out of the global scope other libraries resolve in.
  handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_) return;
  const char* why = dlerror();
  std::string_view reason = why ? why : "unknown error";
  // dlerror starts with the file's name; ours says it once.
  if (reason.starts_with(soname_) && reason.substr(soname_.size()).starts_with(": ")) {
    reason.remove_prefix(soname_.size() + 2);
  }
  error_ = fmt::format("cannot load {}: {}", soname_, reason);
}

void* DynamicLibrary::symbol(const char* name) {
  if (!error_.empty()) return nullptr;
  void* address = dlsym(handle_, name);
  if (!address) error_ = fmt::format("cannot load {}: it has no entry point {}", soname_, name);
  return address;
}

}  // namespace zephyn
