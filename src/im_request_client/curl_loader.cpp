// libcurl is loaded when the first transfer calls into it, not when the program starts: its
// dependency tree (TLS, SSH, LDAP, Kerberos, IDN, compression) is about a third of the shared
// libraries a start would load, and start-up makes no request. The entry points the transport
// uses are defined here and forward to the library opened with dlopen; a missing library
// fails each call the way libcurl reports a failed start.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>

#include "base/dynamic_library.h"

namespace {

// clang-format off
#define CURL_ENTRY_POINTS(X)                                                           \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_reset)        \
  X(curl_easy_perform) X(curl_easy_setopt) X(curl_easy_getinfo) X(curl_easy_strerror)  \
  X(curl_slist_append) X(curl_slist_free_all) X(curl_multi_init) X(curl_multi_cleanup) \
  X(curl_multi_add_handle) X(curl_multi_remove_handle) X(curl_multi_perform)           \
  X(curl_multi_poll) X(curl_multi_wakeup) X(curl_multi_info_read)
// clang-format on

struct CurlEntryPoints {
  CURL_ENTRY_POINTS(ZEPHYN_ENTRY_POINT)
};

const zephyn::LibraryApi<CurlEntryPoints>& api() {
  static const auto table = zephyn::load_library<CurlEntryPoints>(
      "libcurl.so.4", [](auto& library, auto& api) { CURL_ENTRY_POINTS(ZEPHYN_BIND_ENTRY_POINT) });
  return table;
}

}  // namespace

ZEPHYN_FORWARDER CURLcode curl_global_init(long flags) {
  return api().loaded() ? api().curl_global_init(flags) : CURLE_FAILED_INIT;
}

ZEPHYN_FORWARDER CURL* curl_easy_init(void) {
  return api().loaded() ? api().curl_easy_init() : nullptr;
}

ZEPHYN_FORWARDER void curl_easy_cleanup(CURL* curl) {
  if (api().loaded()) api().curl_easy_cleanup(curl);
}

ZEPHYN_FORWARDER void curl_easy_reset(CURL* curl) {
  if (api().loaded()) api().curl_easy_reset(curl);
}

ZEPHYN_FORWARDER CURLcode curl_easy_perform(CURL* curl) {
  return api().loaded() ? api().curl_easy_perform(curl) : CURLE_FAILED_INIT;
}

// The argument's type follows from the option's number range, as libcurl reads it.
ZEPHYN_FORWARDER CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  if (!api().loaded()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = api().curl_easy_setopt(curl, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    // Object and function pointers alike travel as one pointer-sized argument.
    rc = api().curl_easy_setopt(curl, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = api().curl_easy_setopt(curl, option, va_arg(ap, curl_off_t));
  } else {
    rc = api().curl_easy_setopt(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every information item is written through one pointer.
ZEPHYN_FORWARDER CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  if (!api().loaded()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return api().curl_easy_getinfo(curl, info, out);
}

ZEPHYN_FORWARDER const char* curl_easy_strerror(CURLcode code) {
  return api().loaded() ? api().curl_easy_strerror(code) : "Failed initialization";
}

ZEPHYN_FORWARDER curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return api().loaded() ? api().curl_slist_append(list, text) : nullptr;
}

ZEPHYN_FORWARDER void curl_slist_free_all(curl_slist* list) {
  if (api().loaded()) api().curl_slist_free_all(list);
}

ZEPHYN_FORWARDER CURLM* curl_multi_init(void) {
  return api().loaded() ? api().curl_multi_init() : nullptr;
}

ZEPHYN_FORWARDER CURLMcode curl_multi_cleanup(CURLM* multi) {
  return api().loaded() ? api().curl_multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

ZEPHYN_FORWARDER CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  return api().loaded() ? api().curl_multi_add_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

ZEPHYN_FORWARDER CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  return api().loaded() ? api().curl_multi_remove_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

ZEPHYN_FORWARDER CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return api().loaded() ? api().curl_multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

ZEPHYN_FORWARDER CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned int count,
                                           int timeout_ms, int* ready) {
  return api().loaded() ? api().curl_multi_poll(multi, extra, count, timeout_ms, ready)
                        : CURLM_INTERNAL_ERROR;
}

ZEPHYN_FORWARDER CURLMcode curl_multi_wakeup(CURLM* multi) {
  return api().loaded() ? api().curl_multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

ZEPHYN_FORWARDER CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  return api().loaded() ? api().curl_multi_info_read(multi, left) : nullptr;
}
