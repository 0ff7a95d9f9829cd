#include "base/error.h"

namespace zephyn {

AppError AppError::wrapped(std::string message, std::vector<std::string> causes) {
  return AppError(Kind::Wrapped, std::move(message), std::move(causes));
}

AppError AppError::database(DbError error) {
  return AppError(Kind::Database, std::move(error.text), std::move(error.causes), error.code);
}

AppError AppError::wrapped_database(std::string message, const DbError& error) {
  return AppError(Kind::Wrapped, std::move(message), {}, error.code);
}

AppError AppError::request(std::string text) {
  return AppError(Kind::Request, std::move(text), {});
}

AppError AppError::token_expired() { return AppError(Kind::TokenExpired, {}, {}); }

std::string AppError::text() const {
  switch (kind_) {
    case Kind::Wrapped:
      return message_;
    case Kind::Database:
      return "Database error: " + message_;
    case Kind::Request:
      return "Request error: " + message_;
    case Kind::TokenExpired:
      return "Token expired";
  }
  return message_;
}

std::vector<std::string> AppError::causes() const {
  switch (kind_) {
    case Kind::Wrapped:
      return causes_;
    case Kind::Database: {
      std::vector<std::string> out;
      out.reserve(causes_.size() + 1);
      out.push_back(message_);
      out.insert(out.end(), causes_.begin(), causes_.end());
      return out;
    }
    case Kind::Request:
    case Kind::TokenExpired:
      return {};
  }
  return {};
}

std::string AppError::detailed() const {
  // The blank line follows the text even when there is no cause to list.
  std::string out = text();
  out += "\n\n";
  for (const auto& cause : causes()) {
    out += "Caused by:\n\t";
    out += cause;
    out += "\n";
  }
  return out;
}

AppError AppError::with_message(std::string message) const {
  return AppError(Kind::Wrapped, std::move(message), {}, db_code_);
}

AppError AppError::context(std::string message) const {
  std::vector<std::string> chain;
  chain.push_back(text());
  for (auto& c : causes()) chain.push_back(std::move(c));
  return AppError(Kind::Wrapped, std::move(message), std::move(chain), db_code_);
}

}  // namespace zephyn
