// The error type of the installer: why an install, a catalog refresh or a
// marker read failed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace joviad::installer {

// display() is the text callers show and log.
struct InstallError {
  // Other: a failure told in its own words (a catalog refresh, a marker
  // that could not be read), shown as it is.
  enum class Kind : std::uint8_t { Fetch, Sha256Mismatch, Extract, Io, Other };
  Kind kind = Kind::Io;
  std::string message;   // Fetch, Extract, Io and Other: the cause
  std::string expected;  // Sha256Mismatch: the declared digest, lower-cased
  std::string actual;    // Sha256Mismatch: the received bytes' digest

  static InstallError fetch(std::string message) { return {Kind::Fetch, std::move(message), {}, {}}; }
  static InstallError extract(std::string message) { return {Kind::Extract, std::move(message), {}, {}}; }
  static InstallError io(std::string message) { return {Kind::Io, std::move(message), {}, {}}; }
  static InstallError other(std::string message) { return {Kind::Other, std::move(message), {}, {}}; }

  // "download failed: ...", "sha256 mismatch: catalogue says X, downloaded
  // file is Y", "could not extract archive: ...", "io error: ...", and an
  // Other error's message alone.
  std::string display() const;

  friend bool operator==(const InstallError&, const InstallError&) = default;
};

}  // namespace joviad::installer
