// libcurl is loaded when the first transfer calls into it, not when the program starts: its
// dependency tree (TLS, SSH, LDAP, Kerberos, IDN, compression) is about a third of the shared
// libraries a start would load, and start-up makes no request. The entry points the transport
// uses are defined here and forward to the library opened with dlopen; a missing library
// fails each call the way libcurl reports a failed start.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

struct CurlApi {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  bool loaded = false;
};

template <class F>
bool bind(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  return slot != nullptr;
}

// Opened once and never closed: handles and global state live until the process ends.
const CurlApi& api() {
  static const CurlApi table = [] {
    CurlApi t;
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return t;
    t.loaded = bind(lib, "curl_global_init", t.global_init) &&
               bind(lib, "curl_easy_init", t.easy_init) &&
               bind(lib, "curl_easy_cleanup", t.easy_cleanup) &&
               bind(lib, "curl_easy_reset", t.easy_reset) &&
               bind(lib, "curl_easy_perform", t.easy_perform) &&
               bind(lib, "curl_easy_setopt", t.easy_setopt) &&
               bind(lib, "curl_easy_getinfo", t.easy_getinfo) &&
               bind(lib, "curl_easy_strerror", t.easy_strerror) &&
               bind(lib, "curl_slist_append", t.slist_append) &&
               bind(lib, "curl_slist_free_all", t.slist_free_all) &&
               bind(lib, "curl_multi_init", t.multi_init) &&
               bind(lib, "curl_multi_cleanup", t.multi_cleanup) &&
               bind(lib, "curl_multi_add_handle", t.multi_add_handle) &&
               bind(lib, "curl_multi_remove_handle", t.multi_remove_handle) &&
               bind(lib, "curl_multi_perform", t.multi_perform) &&
               bind(lib, "curl_multi_poll", t.multi_poll) &&
               bind(lib, "curl_multi_wakeup", t.multi_wakeup) &&
               bind(lib, "curl_multi_info_read", t.multi_info_read);
    return t;
  }();
  return table;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return api().loaded ? api().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) { return api().loaded ? api().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* curl) {
  if (api().loaded) api().easy_cleanup(curl);
}

void curl_easy_reset(CURL* curl) {
  if (api().loaded) api().easy_reset(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
  return api().loaded ? api().easy_perform(curl) : CURLE_FAILED_INIT;
}

// The argument's type follows from the option's number range, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  if (!api().loaded) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = api().easy_setopt(curl, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    // Object and function pointers alike travel as one pointer-sized argument.
    rc = api().easy_setopt(curl, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = api().easy_setopt(curl, option, va_arg(ap, curl_off_t));
  } else {
    rc = api().easy_setopt(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every information item is written through one pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  if (!api().loaded) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return api().easy_getinfo(curl, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  return api().loaded ? api().easy_strerror(code) : "Failed initialization";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return api().loaded ? api().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (api().loaded) api().slist_free_all(list);
}

CURLM* curl_multi_init(void) { return api().loaded ? api().multi_init() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return api().loaded ? api().multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  return api().loaded ? api().multi_add_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  return api().loaded ? api().multi_remove_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return api().loaded ? api().multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned int count, int timeout_ms,
                          int* ready) {
  return api().loaded ? api().multi_poll(multi, extra, count, timeout_ms, ready)
                      : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  return api().loaded ? api().multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  return api().loaded ? api().multi_info_read(multi, left) : nullptr;
}

}  // extern "C"
