// The error type of the local web server: why a request, or a step of one,
// failed, in the form its route answers it.
#pragma once

#include <string>

#include "net/http_server.hpp"
#include "platform/error.hpp"

namespace joviad::local_web {

struct Error {
  int status = 500;  // the HTTP status the failure is answered with
  // The words a person is shown; empty for a bare status. Routes send them
  // as plain text (answer()); the room controls' settings routes send them
  // as {"error": words} instead.
  std::string text{};

  // A failure of the file system or the system (a file that cannot be
  // written, a program that cannot start): status 500, its words.
  static Error from_platform(const platform::Error& error) { return Error{500, error.message}; }

  // The bare status, or the status with the words as a plain-text body.
  net::HttpResponse answer() const {
    return text.empty() ? net::HttpResponse::empty(status) : net::HttpResponse::text(status, text);
  }

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace joviad::local_web
