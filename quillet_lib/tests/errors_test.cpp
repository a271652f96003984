/*
 * Checks the exact texts and kinds that the QuilletError factories produce, and that the
 * conversion to an unauthorized error can be repeated without changing the result.
 */
#include "quillet/base/errors.hpp"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(QuilletError, ParseErrorShapes) {
  EXPECT_EQ(QuilletError::parse_error("d").message, "Error parsing JSON-QD. d");
  EXPECT_EQ(QuilletError::parse_error("").message, "Error parsing JSON-QD. ");
  // With no subject, the message leaves out its "of subject" part entirely.
  EXPECT_EQ(QuilletError::parse_error("d", std::nullopt, "p").message, "Error parsing JSON-QD with property p. d");
  EXPECT_EQ(QuilletError::parse_error("d", "s").message, "Error parsing JSON-QD of subject s. d");
  auto both = QuilletError::parse_error("d", "s", "p");
  EXPECT_EQ(both.message, "Error parsing JSON-QD with property p of subject s. d");
  EXPECT_EQ(both.kind, QuilletErrorType::ParseError);
  // Subject and property go into the message text only; the subject field stays empty.
  EXPECT_FALSE(both.subject.has_value());
}

TEST(QuilletError, KindsAndUnauthorizedConversion) {
  EXPECT_EQ(QuilletError::not_found("x").message, "Resource not found. x");
  EXPECT_EQ(QuilletError::not_found("x").kind, QuilletErrorType::NotFoundError);
  QuilletError plain("boom");
  EXPECT_EQ(plain.kind, QuilletErrorType::OtherError);

  auto once = QuilletError::into_unauthorized(QuilletError("nope", QuilletErrorType::NotFoundError, "s1"));
  EXPECT_EQ(once.message, "Unauthorized. nope");
  // The conversion keeps the subject of the error it was given.
  EXPECT_EQ(once.subject, "s1");
  // The prefix is not added twice: "Unauthorized. nope" stays as it is.
  auto twice = QuilletError::into_unauthorized(once);
  EXPECT_EQ(twice, once);
  EXPECT_EQ(QuilletError::unauthorized("no").message, "Unauthorized. no");
}

TEST(QuilletError, DiagnosticForm) {
  EXPECT_EQ(QuilletError("m", QuilletErrorType::NotFoundError, "s").debug_string(),
            "QuilletError { message: \"m\", error_type: NotFoundError, subject: Some(\"s\") }");
}

}  // namespace
}  // namespace quillet
