// The kinds of the request client's failures: HTTP exchanges, backend calls and answers with
// an error status. Callers decide on the kind; the text stays theirs. Kept beside the client so
// that every layer above it (the message store as well as the commands) carries the kind on.
#pragma once

#include "base/error.h"
#include "im_request_client/file_upload.h"
#include "im_request_client/http_client.h"
#include "im_request_client/im_request_client.h"

namespace zephyn::im_request_client {

// Builder -> InvalidArgument, Request and Body -> Network, Decode -> Decode.
AppError::Kind kind_of(const HttpError& error);

// Builder -> InvalidArgument, Send -> Network, File -> Io.
AppError::Kind kind_of(const UploadFailure& failure);

// SignInAgain and RefreshExhausted -> Unauthorized, Network -> Network,
// Undecodable -> Decode, Backend -> Rejected.
AppError::Kind kind_of(const RequestError& error);

// An HTTP status outside 2xx: 401 and 406 (a refused or expired sign-in) -> Unauthorized,
// any other -> Rejected.
AppError::Kind kind_of_status(long status);

// The request error as the caller shows it ("请重新登录", "network_error: …", ...).
AppError app_error_of(const RequestError& error);

}  // namespace zephyn::im_request_client
