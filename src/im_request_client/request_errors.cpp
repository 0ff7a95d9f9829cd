/*
 * Maps the client's failure types, and bare HTTP status codes, onto the application's error kinds,
 * so higher layers can branch on a kind instead of on text. Each kind_of overload is a stateless
 * switch over its enum. app_error_of pairs the mapped kind with the error's own text.
 */
#include "im_request_client/request_errors.h"

namespace zephyn::im_request_client {

namespace {
using Kind = AppError::Kind;
}  // namespace

AppError::Kind kind_of(const HttpError& error) {
  using H = HttpError::Kind;
  switch (error.kind) {
    case H::Builder:
      return Kind::InvalidArgument;
    case H::Request:
    case H::Body:
      return Kind::Network;
    case H::Decode:
      return Kind::Decode;
  }
  // Reached only by a value that no case names, which then counts as a network failure.
  return Kind::Network;
}

AppError::Kind kind_of(const UploadFailure& failure) {
  using U = UploadFailure::Kind;
  switch (failure.kind) {
    case U::Builder:
      return Kind::InvalidArgument;
    case U::Send:
      return Kind::Network;
    case U::File:
      return Kind::Io;
  }
  // A value that no case names falls back to Network here as well.
  return Kind::Network;
}

AppError::Kind kind_of(const RequestError& error) {
  using R = RequestError::Kind;
  switch (error.kind) {
    case R::SignInAgain:
    case R::RefreshExhausted:
      return Kind::Unauthorized;
    case R::Network:
      return Kind::Network;
    case R::Undecodable:
      return Kind::Decode;
    case R::Backend:
      return Kind::Rejected;
  }
  // A value that no case names is treated as a backend rejection.
  return Kind::Rejected;
}

AppError::Kind kind_of_status(long status) {
  // Example: 403 and 500 both give Rejected.
  return status == 401 || status == 406 ? Kind::Unauthorized : Kind::Rejected;
}

AppError app_error_of(const RequestError& error) {
  return AppError::of(kind_of(error), error.text());
}

}  // namespace zephyn::im_request_client
