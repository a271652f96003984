// The developer documentation: 24 pages built into the program as finished
// HTML, and the two texts for language-model tools.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace joviad::local_web::docs_pages {

// What GET /docs/:page (and /docs, with an empty name) answers: a built-in
// file and its content type.
struct DocsFile {
  std::string name;  // as embedded among the built files
  std::string_view content_type;
};

// The file for `name` ("" is the start page): a page as HTML, llms.txt and
// llms-full.txt as plain text; none for any other name.
std::optional<DocsFile> file(std::string_view name);

}  // namespace joviad::local_web::docs_pages
