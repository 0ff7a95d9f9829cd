// Why a module command failed: a kind the native side can act on, and the text the page's
// promise is rejected with. The text is what the page sees, word for word; the kind never
// reaches the page.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/result.h"
#include "shell/ipc.h"

namespace zephyn::shell {

enum class ErrorKind {
  invalid_argument,  // the call's arguments are missing or malformed
  not_found,         // what the call names is not there (a window, a resource, a file)
  forbidden,         // outside what the caller may reach
  limit,             // over a size, count or budget
  io,                // the system refused (a file, a device, the network)
  unavailable,       // not on this platform or not started
  failed,            // anything else
};

struct ModuleError {
  ErrorKind kind = ErrorKind::failed;
  std::string text;

  ModuleError() = default;
  ModuleError(ErrorKind k, std::string t) : kind(k), text(std::move(t)) {}

  // A refusal of the call's arguments (Invocation::arg's texts).
  static ModuleError argument_refusal(std::string t) {
    return {ErrorKind::invalid_argument, std::move(t)};
  }
  static ModuleError invalid_argument(std::string t) {
    return {ErrorKind::invalid_argument, std::move(t)};
  }
  static ModuleError not_found(std::string t) { return {ErrorKind::not_found, std::move(t)}; }
  static ModuleError forbidden(std::string t) { return {ErrorKind::forbidden, std::move(t)}; }
  static ModuleError limit(std::string t) { return {ErrorKind::limit, std::move(t)}; }
  static ModuleError io(std::string t) { return {ErrorKind::io, std::move(t)}; }
  static ModuleError unavailable(std::string t) { return {ErrorKind::unavailable, std::move(t)}; }
  static ModuleError failed(std::string t) { return {ErrorKind::failed, std::move(t)}; }
};

// What a module command answers: a value, or why it failed.
using ModuleReply = Result<nlohmann::json, ModuleError>;
using ModuleDone = Result<void, ModuleError>;

// The page's reply for a module answer: the error becomes its text here and nowhere else.
inline InvokeReply to_invoke_reply(ModuleReply r) {
  if (r) return InvokeReply(std::move(*r));
  return Err(std::move(r.error().text));
}
inline InvokeReply to_invoke_reply(ModuleDone r) {
  if (r) return InvokeReply(nlohmann::json(nullptr));
  return Err(std::move(r.error().text));
}

// Sends a module answer through `responder`; true when it was the invocation's first reply.
template <class R>
bool send_reply(const Responder& responder, R r) {
  return responder.reply(to_invoke_reply(std::move(r)));
}

}  // namespace zephyn::shell
