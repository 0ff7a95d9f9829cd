// Shared libraries opened at their first use instead of at start, for the ones start-up does
// not need (the transfer library, media decoding, sound, the X server's client libraries).
// The program defines the entry points it calls itself, as forwarders to the library's own,
// so the code that calls them is written as if the library were linked.
#pragma once

#include <string>

#include "base/result.h"

namespace zephyn {

// One library, opened by its soname and never closed: handles, threads and global state it
// hands out live until the process ends.
class DynamicLibrary {
 public:
  explicit DynamicLibrary(const char* soname);
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Points `slot` at the entry point `name`, or at nothing; the first one missing makes the
  // library unusable.
  template <class F>
  void bind(const char* name, F*& slot) {
    slot = reinterpret_cast<F*>(symbol(name));
  }

  bool loaded() const { return error_.empty(); }
  // Why the library cannot be used, naming it; empty when it can.
  const std::string& error() const { return error_; }

 private:
  void* symbol(const char* name);
  std::string soname_;
  void* handle_ = nullptr;
  std::string error_;
};

// The entry points of one library, bound once: `Api` holds them as pointer members.
template <class Api>
struct LibraryApi : Api {
  std::string error;  // empty when every entry point is bound
  bool loaded() const { return error.empty(); }
};

// Opens `soname` and lets `bind_all(library, api)` bind the entry points. Call it to
// initialise a function-local static, so that it runs once, at the first use.
template <class Api, class BindAll>
LibraryApi<Api> load_library(const char* soname, BindAll bind_all) {
  LibraryApi<Api> api;
  DynamicLibrary library(soname);
  bind_all(library, static_cast<Api&>(api));
  api.error = library.error();
  return api;
}

}  // namespace zephyn

// A member of an entry point table, named as the function it holds.
#define ZEPHYN_ENTRY_POINT(name) decltype(&::name) name = nullptr;
// Binds that member of `api` from `library`, inside a load_library binder.
#define ZEPHYN_BIND_ENTRY_POINT(name) library.bind(#name, api.name);
// A forwarder the program defines in place of the library's entry point. Hidden, so that
// libraries the program links (GTK's X11 calls, for one) keep calling the library itself.
#define ZEPHYN_FORWARDER extern "C" __attribute__((visibility("hidden")))

// Libraries whose forwarders are generated (scripts/gen_forwarders.py, from a list of entry
// points): a program links the forwarders to open the library at its first use, or the library
// itself. ZEPHYN_FORWARDED_LIBRARY(name) declares the generated loader, which is absent (null)
// in a program that links the library.
#define ZEPHYN_FORWARDED_LIBRARY(name) \
  extern "C" __attribute__((weak, visibility("hidden"))) const char* zephyn_forward_load_##name();

namespace zephyn {

// Loads a forwarded library now (see ZEPHYN_FORWARDED_LIBRARY); why it cannot be used, naming
// it, when it cannot. A library the program links is always usable.
inline Result<void, std::string> forwarded_library_status(const char* (*load)()) {
  if (load == nullptr) return {};
  if (const char* why = load()) return Err(std::string(why));
  return {};
}

}  // namespace zephyn
