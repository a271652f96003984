#pragma once
// Module base: the error type, small text and URL helpers, identifiers,
// vocabulary URLs, log targets and the subject lock. Uses only the standard
// library and libs/.
//
// The modules of the library, bottom to top: base, kv, model, serialize,
// crdt, identity, resources, query_types, store, rights, lens, commits,
// jsonqd, query, db, sync. Each includes only its own headers and those of
// the modules beneath it; scripts/check-layers holds this order and fails
// the build's tests on an include that runs up.
//
// The one error type of the linked-data library. Every fallible operation of
// quillet_lib returns std::expected<T, QuilletError> (alias quillet::Result).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// Kind of failure; the numeric values are part of the stored and wire forms.
enum class QuilletErrorType : std::uint8_t {
  NotFoundError = 0,
  UnauthorizedError = 1,
  ParseError = 2,
  OtherError = 3,
  MethodNotAllowed = 4,
};

// Name of a kind as the diagnostic form prints it ("NotFoundError", ...).
std::string_view error_type_name(QuilletErrorType type);

struct QuilletError {
  QuilletErrorType kind = QuilletErrorType::OtherError;
  // The whole user-facing text; this alone is the display text.
  std::string message;
  // The subject the error is about; no constructor here fills it.
  std::optional<std::string> subject;
  // Set when a commit was not judged but kept, to be judged once what it
  // was made on arrives: nothing is lost, and sending it again is not needed.
  // Only in memory; no stored or wire form carries it.
  bool held = false;

  QuilletError() = default;
  // From text, kind OtherError unless given. Foreign errors (JSON, number,
  // boolean, URL parsing) become one through their text, by fail() or here;
  // never implicitly.
  explicit QuilletError(std::string text, QuilletErrorType kind = QuilletErrorType::OtherError,
                        std::optional<std::string> subject = {});

  // "Error parsing JSON-QD[ with property P][ of subject S]. {detail}".
  // The subject only appears in the text; the subject field stays empty.
  static QuilletError parse_error(std::string_view detail,
                                  std::optional<std::string_view> subject = {},
                                  std::optional<std::string_view> property = {});
  // "Unauthorized. {detail}"
  static QuilletError unauthorized(std::string_view detail);
  // "Resource not found. {detail}"
  static QuilletError not_found(std::string_view detail);
  // Turns any error into an UnauthorizedError; one that already is one is
  // returned unchanged, others get "Unauthorized. " before their message and
  // keep their subject.
  static QuilletError into_unauthorized(QuilletError error);

  // Display text: the message alone.
  const std::string& display() const noexcept { return message; }
  // Diagnostic form: QuilletError { message: "...", error_type: Kind, subject: None|Some("...") }.
  std::string debug_string() const;

  friend bool operator==(const QuilletError&, const QuilletError&) = default;
};

template <class T>
using Result = std::expected<T, QuilletError>;
using Status = std::expected<void, QuilletError>;

// Shorthand for returning an OtherError from a Result-returning function.
inline std::unexpected<QuilletError> fail(std::string message) {
  return std::unexpected(QuilletError(std::move(message)));
}

}  // namespace quillet
