// AppError: the one error value the program's layers hand to their callers.
// At a command boundary it becomes its display text, which the front end receives.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zephyn {

// The database layer's own error as it displays ("Execution Error: ...", "Query Error: ...").
// The local-database module builds these; AppError only carries them.
struct DbError {
  DbError() = default;
  DbError(std::string text, std::vector<std::string> causes = {},
          std::optional<int> code = std::nullopt)
      : text(std::move(text)), causes(std::move(causes)), code(code) {}

  std::string text;                 // the display text
  std::vector<std::string> causes;  // underlying causes, outermost first
  // SQLite's extended result code, when SQLite reported the failure (not for our own checks).
  std::optional<int> code;

  // The primary result code (SQLITE_BUSY, SQLITE_LOCKED, ...): the low byte of the extended one.
  std::optional<int> primary_code() const {
    return code ? std::optional<int>(*code & 0xff) : std::nullopt;
  }
};

class AppError {
 public:
  // What went wrong, for callers that decide on it. Database, Request and TokenExpired show
  // their own forms of text; every other kind shows its message exactly as given. Wrapped is
  // a failure nobody decides on.
  enum class Kind {
    Wrapped,
    Database,
    Request,
    TokenExpired,
    NotInitialised,   // a part of the program the call needs is not set up (yet)
    NotFound,         // the thing named does not exist
    InvalidArgument,  // the caller's input is refused
    Network,          // a connection failed or broke
    Io,               // a local file, device or process failed
    Decode,           // data arrived but cannot be read
    Cancelled,        // stopped on purpose before it finished
    TimedOut,         // stopped because it took too long
    LimitReached,     // too many at once, or too large
    Unavailable,      // the system lacks what the call needs (a library, a device)
    Unauthorized,     // the sign-in is missing or refused: the user must sign in again
    Rejected,         // the other side answered, refusing (an error status or message)
  };

  // A message formatted by the caller, shown exactly as given; causes are kept for the
  // detailed form only.
  static AppError wrapped(std::string message, std::vector<std::string> causes = {});
  static AppError database(DbError error);
  // A Wrapped error whose message quotes a database error: shown exactly as given, and it
  // keeps the database error's result code so callers can still decide on it.
  static AppError wrapped_database(std::string message, const DbError& error);
  // wrapped_database("<step>: <the database error's text>"), the usual way a step names itself.
  static AppError database_step(std::string_view step, const DbError& error);
  static AppError request(std::string text);
  static AppError token_expired();
  // An error of a kind that shows its message as given (not Database, Request, TokenExpired).
  static AppError of(Kind kind, std::string message);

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
  // error's text followed by its causes become the new error's causes. The result code stays,
  // and so does the kind unless it has a text form of its own (then it becomes Wrapped).
  AppError context(std::string message) const;

  // The same error showing `message` alone (no causes), keeping the result code and the kind
  // as context() does: for callers whose message already quotes this error's text.
  AppError with_message(std::string message) const;
  // with_message("<prefix>: <this error's text>"), the usual way a step names itself.
  AppError with_prefix(std::string_view prefix) const;

  // The SQLite extended result code of the database error at the root of this one, if any.
  std::optional<int> db_code() const { return db_code_; }
  // Its primary code (the low byte), if any.
  std::optional<int> db_primary_code() const {
    return db_code_ ? std::optional<int>(*db_code_ & 0xff) : std::nullopt;
  }

 private:
  AppError(Kind kind, std::string message, std::vector<std::string> causes,
           std::optional<int> db_code = std::nullopt)
      : kind_(kind), message_(std::move(message)), causes_(std::move(causes)), db_code_(db_code) {}

  // The kind an error keeps under a new message.
  Kind kind_under_message() const;

  Kind kind_;
  std::string message_;
  std::vector<std::string> causes_;
  std::optional<int> db_code_;
};

// Writes the error's text (for test failure messages and the like).
std::ostream& operator<<(std::ostream& out, const AppError& error);

template <class T = void>
using AppResult = Result<T, AppError>;

// The kind of a system call's failure: NotFound for a missing file or folder, InvalidArgument
// for a path or value that cannot name one, Io otherwise.
AppError::Kind kind_of_errno(int error);

// Err(AppError::of(kind, message)) in one call.
inline Unexpected<AppError> fail(AppError::Kind kind, std::string message) {
  return Err(AppError::of(kind, std::move(message)));
}

// A result whose error is display text from a layer that has no kinds (the shell), carried
// on as an error of `kind` showing that same text.
template <class T>
AppResult<T> with_kind(Result<T, std::string> result, AppError::Kind kind) {
  if (!result) return Err(AppError::of(kind, std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace zephyn
