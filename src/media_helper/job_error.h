// A job's failure inside the helper: the record the program words (see media_ipc/wire.h).
#pragma once

#include <string>

#include "media_ipc/wire.h"

namespace zephyn::media_helper {

using JobError = media_ipc::Failure;

// A failure in a library's or the system's own words.
inline JobError decode_error(std::string text) {
  return JobError{
      media_ipc::FailureStep::Decode, media_ipc::FailureReason::Worded, 0, 0, 0, std::move(text)};
}

inline JobError job_error(media_ipc::FailureReason reason,
                          media_ipc::FailureStep step = media_ipc::FailureStep::Decode) {
  return JobError{step, reason, 0, 0, 0, {}};
}

}  // namespace zephyn::media_helper
