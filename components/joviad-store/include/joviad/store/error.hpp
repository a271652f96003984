// The player store's error: a text and nothing else.
#pragma once

#include <expected>
#include <string>

namespace joviad::store {

struct Error {
  std::string text;
};
template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

}  // namespace joviad::store
