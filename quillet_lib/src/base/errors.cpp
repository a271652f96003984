/*
 * Builds the library's errors and turns them into text. The factories pair a fixed kind with fixed
 * opening words, so a caller can branch on the kind and still show the message as it stands. One
 * of them recasts an existing error as a refusal of rights, and the debug form puts kind, message
 * and subject on one line.
 */
#include "quillet/base/errors.hpp"

#include <fmt/format.h>

#include "quillet/base/utils.hpp"

namespace quillet {

std::string_view error_type_name(QuilletErrorType type) {
  switch (type) {
    case QuilletErrorType::NotFoundError: return "NotFoundError";
    case QuilletErrorType::UnauthorizedError: return "UnauthorizedError";
    case QuilletErrorType::ParseError: return "ParseError";
    case QuilletErrorType::OtherError: return "OtherError";
    case QuilletErrorType::MethodNotAllowed: return "MethodNotAllowed";
  }
  // Reached only by a value that matches none of the cases above, such as one cast from an
  // integer.
  return "OtherError";
}

QuilletError::QuilletError(std::string text, QuilletErrorType type, std::optional<std::string> subj)
    : kind(type), message(std::move(text)), subject(std::move(subj)) {}

QuilletError QuilletError::parse_error(std::string_view detail, std::optional<std::string_view> subject,
                                       std::optional<std::string_view> property) {
  std::string text = "Error parsing JSON-QD ";
  if (property) text += fmt::format("with property {} ", *property);
  if (subject) text += fmt::format("of subject {} ", *subject);
  // The pieces so far end in a space; dropping the last one lets the full stop follow directly, as
  // in "Error parsing JSON-QD with property p. detail".
  text.pop_back();
  text += ". ";
  text += detail;
  return QuilletError(std::move(text), QuilletErrorType::ParseError);
}

QuilletError QuilletError::unauthorized(std::string_view detail) {
  return QuilletError(fmt::format("Unauthorized. {}", detail), QuilletErrorType::UnauthorizedError);
}

QuilletError QuilletError::not_found(std::string_view detail) {
  return QuilletError(fmt::format("Resource not found. {}", detail), QuilletErrorType::NotFoundError);
}

QuilletError QuilletError::into_unauthorized(QuilletError error) {
  // Passed through unchanged so that the "Unauthorized." prefix is not put on twice; an error of
  // another kind gives up its kind but keeps its message and subject.
  if (error.kind == QuilletErrorType::UnauthorizedError) return error;
  return QuilletError(fmt::format("Unauthorized. {}", error.message), QuilletErrorType::UnauthorizedError,
                      std::move(error.subject));
}

std::string QuilletError::debug_string() const {
  std::string subj = subject ? "Some(" + utils::debug_quoted(*subject) + ")" : "None";
  return fmt::format("QuilletError {{ message: {}, error_type: {}, subject: {} }}", utils::debug_quoted(message),
                     error_type_name(kind), subj);
}

}  // namespace quillet
