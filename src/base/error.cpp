/*
 * Builds and renders AppError values. The Database, Request and TokenExpired kinds put a fixed
 * lead-in before their message in text() and give their own list of causes. Every error derived
 * from an existing one (with_message, with_prefix, context) and every error made by of() turns
 * those three kinds into Wrapped through kind_under_message(), while keeping the database code.
 * detailed() joins the text and the causes into a report that spans several lines.
 */
#include "base/error.h"

#include <cerrno>
#include <ostream>

namespace zephyn {

AppError AppError::wrapped(std::string message, std::vector<std::string> causes) {
  return AppError(Kind::Wrapped, std::move(message), std::move(causes));
}

AppError AppError::database(DbError error) {
  return AppError(Kind::Database, std::move(error.text), std::move(error.causes), error.code);
}

AppError AppError::wrapped_database(std::string message, const DbError& error) {
  // Only the code of `error` is kept; its text and its causes are dropped, which is why
  // database_step copies the text into the message.
  return AppError(Kind::Wrapped, std::move(message), {}, error.code);
}

AppError AppError::database_step(std::string_view step, const DbError& error) {
  std::string message(step);
  message += ": ";
  message += error.text;
  return wrapped_database(std::move(message), error);
}

AppError AppError::request(std::string text) {
  return AppError(Kind::Request, std::move(text), {});
}

AppError AppError::token_expired() { return AppError(Kind::TokenExpired, {}, {}); }

AppError AppError::of(Kind kind, std::string message) {
  AppError error(kind, std::move(message), {});
  // For example, of(Kind::Request, "x") gives a Wrapped error whose text is just "x".
  error.kind_ = error.kind_under_message();
  return error;
}

AppError::Kind kind_of_errno(int error) {
  if (error == ENOENT || error == ENOTDIR) return AppError::Kind::NotFound;
  if (error == EINVAL || error == EISDIR) return AppError::Kind::InvalidArgument;
  return AppError::Kind::Io;
}

AppError::Kind AppError::kind_under_message() const {
  switch (kind_) {
    case Kind::Database:
    case Kind::Request:
    case Kind::TokenExpired:
      return Kind::Wrapped;
    default:
      return kind_;
  }
}

std::string AppError::text() const {
  switch (kind_) {
    case Kind::Database:
      return "Database error: " + message_;
    case Kind::Request:
      return "Request error: " + message_;
    case Kind::TokenExpired:
      return "Token expired";
    default:
      return message_;
  }
}

std::vector<std::string> AppError::causes() const {
  switch (kind_) {
    case Kind::Database: {
      std::vector<std::string> out;
      out.reserve(causes_.size() + 1);
      // A database error lists its own message first, then its stored causes: message "m" with
      // cause "c" gives the causes ["m", "c"].
      out.push_back(message_);
      out.insert(out.end(), causes_.begin(), causes_.end());
      return out;
    }
    case Kind::Request:
    case Kind::TokenExpired:
      return {};
    default:
      return causes_;
  }
}

std::string AppError::detailed() const {
  // The blank line follows the text even when there is no cause to list.
  std::string out = text();
  out += "\n\n";
  // For example, text "boom" with the causes ["a"] gives "boom\n\nCaused by:\n\ta\n".
  for (const auto& cause : causes()) {
    out += "Caused by:\n\t";
    out += cause;
    out += "\n";
  }
  return out;
}

AppError AppError::with_message(std::string message) const {
  return AppError(kind_under_message(), std::move(message), {}, db_code_);
}

AppError AppError::with_prefix(std::string_view prefix) const {
  std::string message(prefix);
  message += ": ";
  // The prefix goes before text(), so a database error "m" with the prefix "load" becomes the
  // Wrapped error "load: Database error: m", with no causes.
  message += text();
  return with_message(std::move(message));
}

AppError AppError::context(std::string message) const {
  std::vector<std::string> chain;
  chain.push_back(text());
  for (auto& c : causes()) chain.push_back(std::move(c));
  // The old text is pushed down to become the first cause, followed by its own causes, under the
  // new message.
  return AppError(kind_under_message(), std::move(message), std::move(chain), db_code_);
}

std::ostream& operator<<(std::ostream& out, const AppError& error) { return out << error.text(); }

}  // namespace zephyn
