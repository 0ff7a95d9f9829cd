// A job's failure inside the helper: the step it belongs to and the cause's text.
#pragma once

#include <string>

#include "media_ipc/wire.h"

namespace zephyn::media_helper {

struct JobError {
  media_ipc::FailureStep step = media_ipc::FailureStep::Decode;
  std::string text;
};

inline JobError decode_error(std::string text) {
  return JobError{media_ipc::FailureStep::Decode, std::move(text)};
}

}  // namespace zephyn::media_helper
