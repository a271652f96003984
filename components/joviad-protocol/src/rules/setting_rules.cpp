/*
 * Turns setting values into text, yields a setting's default and checks a value against its kind.
 * Each operation visits a variant with one lambda per alternative. Validation reports failures as
 * readable messages and uses display() to show a value of the wrong type.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "joviad/protocol/settings.hpp"

namespace joviad::protocol {
namespace {

// Merges several lambdas into one callable whose overloads std::visit chooses between. An
// alternative that none of them accepts is a compile error, so a new kind must be handled in each
// visit.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string SettingValue::display() const {
  return std::visit(Overload{
                        [](bool v) { return std::string(v ? "true" : "false"); },
                        [](std::int64_t v) { return fmt::to_string(v); },
                        [](const std::string& v) { return v; },
                    },
                    value);
}

// Returns the stored default as it is; validate() is not run on it here.
SettingValue SettingKind::default_value() const {
  return std::visit(Overload{
                        [](const Toggle& k) { return SettingValue::toggle(k.default_); },
                        [](const Number& k) { return SettingValue::number(k.default_); },
                        [](const Choice& k) { return SettingValue::choice(k.default_); },
                    },
                    variant);
}

// An empty expected means the value is accepted. The type is checked before the content, and the
// wording tells the two apart: "expected" for a wrong type, "must be" for a value of the right
// type that is not allowed.
std::expected<void, Error> SettingKind::validate(const SettingValue& value) const {
  using Result = std::expected<void, Error>;
  return std::visit(
      Overload{
          [&](const Toggle&) -> Result {
            // Looks at the held type, so the number 1 or the text "true" is refused for a toggle.
            if (std::holds_alternative<bool>(value.value)) return {};
            return std::unexpected(Error{fmt::format("expected true or false, got {}", value.display())});
          },
          [&](const Number& k) -> Result {
            const auto* v = std::get_if<std::int64_t>(&value.value);
            if (!v) {
              return std::unexpected(Error{fmt::format("expected an integer between {} and {}, got {}",
                                                       k.min, k.max, value.display())});
            }
            // Both bounds are inclusive: with min 1 and max 4, the values 1 and 4 pass and 5
            // fails.
            if (k.min <= *v && *v <= k.max) return {};
            return std::unexpected(Error{
                fmt::format("must be an integer between {} and {}, got {}", k.min, k.max, *v)});
          },
          [&](const Choice& k) -> Result {
            const auto* v = std::get_if<std::string>(&value.value);
            if (!v) {
              return std::unexpected(Error{fmt::format("expected one of [{}], got {}",
                                                       fmt::join(k.options, ", "), value.display())});
            }
            // The match is exact, including case, and an empty options list refuses every text.
            if (std::find(k.options.begin(), k.options.end(), *v) != k.options.end()) return {};
            return std::unexpected(Error{
                fmt::format("must be one of [{}], got '{}'", fmt::join(k.options, ", "), *v)});
          },
      },
      variant);
}

}  // namespace joviad::protocol
