#pragma once
// How saving reaches the home server of a resource that lives elsewhere: the
// signed commit is posted to the origin of its subject followed by "commit",
// through the library's one HTTPS client.

#include <memory>
#include <string>

#include "http/client.hpp"
#include "quillet/resources/commit_types.hpp"
#include "quillet/base/errors.hpp"

namespace quillet {

class Storelike;

namespace client {

// The settings every request of the library shares (the system's trusted
// certificates, the library's user agent).
http::Settings default_settings();
// The library's shared client.
std::shared_ptr<const http::Client> http_client();
// Replaces the shared client, e.g. to trust another certificate authority.
void configure(http::Settings settings);

}  // namespace client

namespace commit {

// The posted body: the commit's resource form as compact JSON-QD without "@id".
Result<std::string> posted_body(const Commit& commit, Storelike& store);
// POSTs the commit to the origin of its subject followed by "commit" with
// Content-Type application/json; only status 200 is success.
Status post_commit(const Commit& commit, Storelike& store);

}  // namespace commit
}  // namespace quillet
