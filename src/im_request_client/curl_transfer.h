// libcurl set-up shared by the buffered client and the streaming transfer, so that both send
// the same headers and keep the same TLS, redirect and time-out rules.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "im_request_client/http_client.h"

namespace zephyn::im_request_client::detail {

// libcurl's global state, set up once per process before the first handle.
void curl_init_once();

// ASCII case-insensitive, as header names compare.
bool header_name_equals(std::string_view a, std::string_view b);

// One line of a reply head as libcurl hands it to the header callback.
struct HeadLine {
  enum class Kind { Status, Blank, Field, Other };
  Kind kind = Kind::Other;
  long status = 0;   // Status only
  std::string name;  // Field only, trimmed
  std::string value;
};
HeadLine parse_head_line(std::string_view line);

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHeaders = std::unique_ptr<curl_slist, SlistDeleter>;

// The request's own headers, then the defaults it did not set itself. libcurl adds no
// Content-Type or Expect of its own.
CurlHeaders build_headers(const HeaderList& request_headers, const HeaderList& defaults);

// URL, protocols, no redirects, verified TLS and its trust anchors (the options' CA file,
// else $CURL_CA_BUNDLE, else the system store), connect time-out, progress callbacks on.
void set_connection_options(CURL* easy, const std::string& url, const HttpClientOptions& options);

// The connection options, then method, body and headers. `request` and `headers` must outlive the
// transfer; callbacks are the caller's.
void set_transfer_options(CURL* easy, const HttpRequest& request, const HttpClientOptions& options,
                          curl_slist* headers);

// The transfer's own callbacks, all handed the same `transfer` pointer.
struct TransferCallbacks {
  curl_write_callback on_header;
  curl_write_callback on_body;
  curl_xferinfo_callback on_progress;
};
void set_callbacks(CURL* easy, void* transfer, const TransferCallbacks& callbacks);

inline constexpr std::string_view kStalledCause = "no data moved within the stall time-out";

// Aborts a transfer when no byte has moved for the stall time-out, with millisecond precision
// (libcurl's own low-speed check only counts whole seconds). Fed from the progress callback.
class StallWatch {
 public:
  explicit StallWatch(std::chrono::milliseconds timeout)
      : timeout_(timeout), last_activity_(std::chrono::steady_clock::now()) {}

  // Whether to abort, given the bytes moved so far in both directions.
  bool expired(curl_off_t moved) {
    const auto now = std::chrono::steady_clock::now();
    if (moved != last_bytes_) {
      last_bytes_ = moved;
      last_activity_ = now;
    } else if (now - last_activity_ >= timeout_) {
      stalled_ = true;
    }
    return stalled_;
  }
  bool stalled() const { return stalled_; }

 private:
  std::chrono::milliseconds timeout_;
  std::chrono::steady_clock::time_point last_activity_;
  curl_off_t last_bytes_ = 0;
  bool stalled_ = false;
};

inline constexpr std::string_view kSlowCause = "the transfer moved too few bytes for too long";
inline constexpr std::string_view kTooLargeCause = "the reply is larger than the limit";

// Aborts a transfer whose average rate over the last `window` fell below `min_rate` bytes per
// second, once the transfer has run that long. Samples are kept at most every window/16, so
// memory stays bounded and the window is measured to within that step.
class RateWatch {
 public:
  using Clock = std::chrono::steady_clock;

  RateWatch(std::chrono::milliseconds window, std::uint64_t min_rate,
            Clock::time_point start = Clock::now())
      : window_(window), step_(window / 16), min_rate_(min_rate), start_(start) {
    samples_.push_back({start, 0});
  }

  bool expired(curl_off_t moved, Clock::time_point now = Clock::now()) {
    if (min_rate_ == 0 || window_.count() <= 0 || slow_) return slow_;
    if (now - samples_.back().at >= step_) samples_.push_back({now, moved});
    // Keep the newest sample at or before the window's start as the baseline.
    while (samples_.size() > 1 && samples_[1].at <= now - window_) samples_.pop_front();
    if (now - start_ < window_) return false;
    const auto& base = samples_.front();
    const double seconds = std::chrono::duration<double>(now - base.at).count();
    const double needed = static_cast<double>(min_rate_) * seconds;
    if (static_cast<double>(moved - base.moved) < needed) slow_ = true;
    return slow_;
  }
  bool slow() const { return slow_; }

 private:
  struct Sample {
    Clock::time_point at;
    curl_off_t moved;
  };
  std::chrono::milliseconds window_;
  std::chrono::milliseconds step_;
  std::uint64_t min_rate_;
  Clock::time_point start_;
  std::deque<Sample> samples_;
  bool slow_ = false;
};

}  // namespace zephyn::im_request_client::detail
