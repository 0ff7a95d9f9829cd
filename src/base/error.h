// AppError: the one error value the program's layers hand to their callers.
// At a command boundary it becomes its display text, which the front end receives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zephyn {

// The database layer's own error as it displays ("Execution Error: ...", "Query Error: ...").
// The local-database module builds these; AppError only carries them.
struct DbError {
  std::string text;                 // the display text
  std::vector<std::string> causes;  // underlying causes, outermost first
};

class AppError {
 public:
  enum class Kind { Wrapped, Database, Request, TokenExpired };

  // A message formatted by the caller, shown exactly as given; causes are kept for the
  // detailed form only.
  static AppError wrapped(std::string message, std::vector<std::string> causes = {});
  static AppError database(DbError error);
  static AppError request(std::string text);
  static AppError token_expired();

  Kind kind() const { return kind_; }

  // The display text: what commands reply and what log lines show.
  std::string text() const;

  // The text, then a blank line, then "Caused by:\n\t<cause>\n" for each cause.
  // A database error's causes are the database error itself and then its own causes.
  std::string detailed() const;

  // Underlying causes in order (see detailed()).
  std::vector<std::string> causes() const;

  // For a Wrapped error: the message. For Database: the database error's text.
  // For Request: the held text. Empty for TokenExpired.
  const std::string& message() const { return message_; }

  // Wraps this error under a new message: the new error shows `message`, and this
  // error's text followed by its causes become the new error's causes.
  AppError context(std::string message) const;

 private:
  AppError(Kind kind, std::string message, std::vector<std::string> causes)
      : kind_(kind), message_(std::move(message)), causes_(std::move(causes)) {}

  Kind kind_;
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T = void>
using AppResult = Result<T, AppError>;

}  // namespace zephyn
