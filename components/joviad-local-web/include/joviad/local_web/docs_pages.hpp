// The developer documentation: 24 pages built into the program as finished
// HTML, and the two texts for language-model tools.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http_server.hpp"

namespace joviad::local_web::docs_pages {

// The page named `name` ("" is the start page) as served here: its body
// marked local and its portal links sent to the public site (kPublicOrigin). None for a name
// that has no page.
std::optional<std::string> page(std::string_view name);

// GET /docs/:page (and /docs with an empty name): a page as HTML, llms.txt
// and llms-full.txt as plain text, anything else 404.
net::HttpResponse serve_docs(std::string_view name);

}  // namespace joviad::local_web::docs_pages
