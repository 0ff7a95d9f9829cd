/*
 * Configures libcurl easy handles. It covers the one-time global init, the parsing of reply-head
 * lines for a header callback, and merging request headers with defaults into a curl_slist. It
 * also sets connection, transfer and callback options. set_transfer_options calls
 * set_connection_options first, and set_callbacks stands apart, so a caller with its own body
 * handling can use the connection options alone.
 */
#include "im_request_client/curl_transfer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace zephyn::im_request_client::detail {
namespace {

// Leading trimming removes only spaces and tabs. Trailing trimming also removes CR and LF, because
// libcurl hands each head line over with its line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

void curl_init_once() {
  static std::once_flag once;
  // std::call_once makes concurrent first transfers initialise libcurl exactly once. The init's
  // return code is not checked.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool header_name_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts to unsigned char keep std::tolower defined for bytes above 127.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

HeadLine parse_head_line(std::string_view line) {
  HeadLine out;
  // The status is taken from the three characters after the first space. For example, "HTTP/1.1
  // 404 Not Found" gives 404 and "HTTP/2 200\r\n" gives 200. With no space, or with non-digits
  // there, it is 0.
  if (line.starts_with("HTTP/")) {
    out.kind = HeadLine::Kind::Status;
    auto sp = line.find(' ');
    out.status = sp == std::string_view::npos
                     ? 0
                     : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  } else if (trim(line).empty()) {
    out.kind = HeadLine::Kind::Blank;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    out.kind = HeadLine::Kind::Field;
    out.name = std::string(trim(line.substr(0, colon)));
    out.value = std::string(trim(line.substr(colon + 1)));
  }
  return out;
}

CurlHeaders build_headers(const HeaderList& request_headers, const HeaderList& defaults) {
  // The request's own headers win. A default is added only when no request header has the same
  // name, compared without regard to case. For example, a request "content-type: text/plain" drops
  // a default "Content-Type: application/json".
  HeaderList merged = request_headers;
  for (const auto& [name, value] : defaults) {
    bool overridden = std::any_of(merged.begin(), merged.end(),
                                  [&](const auto& h) { return header_name_equals(h.first, name); });
    if (!overridden) merged.emplace_back(name, value);
  }
  CurlHeaders headers;
  auto append = [&](const std::string& line) {
    // curl_slist_append returns the new head, or null on failure, in which case the old list is
    // kept and the line is dropped. The new head already links the old nodes, so release must come
    // before reset, or reset would free them.
    if (curl_slist* next = curl_slist_append(headers.get(), line.c_str())) {
      headers.release();
      headers.reset(next);
    }
  };
  bool has_content_type = false;
  for (const auto& [name, value] : merged) {
    if (header_name_equals(name, "Content-Type")) has_content_type = true;
    // "Name;" is libcurl's way of sending a header with an empty value ("Name:" would drop it).
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_content_type) append("Content-Type:");  // no form-encoded default from libcurl
  // An empty "Expect:" removes the 100-continue wait that libcurl would add before a larger body.
  append("Expect:");
  return headers;
}

void set_connection_options(CURL* easy, const std::string& url, const HttpClientOptions& options) {
  // String options are copied by libcurl.
  std::string ca;
  if (options.ca_file) {
    ca = options.ca_file->string();
  } else if (const char* env = std::getenv("CURL_CA_BUNDLE"); env && *env) {
    ca = env;
  }
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx reply is returned as it is and not followed.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // NOSIGNAL keeps libcurl from using signals for its time-outs, which matters for handles run on
  // other threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  // This turns on the progress callback that feeds the stall and rate watches.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

void set_transfer_options(CURL* easy, const HttpRequest& request, const HttpClientOptions& options,
                          curl_slist* headers) {
  set_connection_options(easy, request.url, options);
  // The body is not copied by libcurl.
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(method_name(request.method)).c_str());
  // Setting the size before POSTFIELDS means the body is never measured as a C string, so zero
  // bytes and NULs inside it go out unchanged.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  // libcurl keeps only this pointer, so request.body must stay unchanged until the transfer ends.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
}

void set_callbacks(CURL* easy, void* transfer, const TransferCallbacks& callbacks) {
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, callbacks.on_progress);
  // Each data pointer is the same `transfer`, so every callback casts it back to one type.
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, callbacks.on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, callbacks.on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
}

}  // namespace zephyn::im_request_client::detail
