/*
 * Maps a documentation name to its file under docs/ and its content type; a name becomes part of a
 * path only after it exactly matches one of a fixed set.
 */
#include "joviad/local_web/docs_pages/docs_pages.hpp"

#include <algorithm>
#include <array>

namespace joviad::local_web::docs_pages {

namespace {

// The pages, in the documentation menu's order.
constexpr std::array<std::string_view, 24> kPages{
    "",          "share",     "playbook", "engines", "lifecycle",     "skiff",       "love",   "bevy",
    "rust",      "godot",     "unity",    "unreal",  "lobbies",       "c",           "other-engines",
    "controllers", "faces",   "phone-screens", "performance", "testing", "publishing", "store-clip",
    "settings",  "protocol"};

}  // namespace

std::optional<DocsFile> file(std::string_view name) {
  if (name == "llms.txt" || name == "llms-full.txt") {
    return DocsFile{"docs/" + std::string(name), "text/plain; charset=utf-8"};
  }
  if (std::ranges::find(kPages, name) == kPages.end()) return std::nullopt;
  // The empty name is the start page: "" gives docs/index.html, while "rust" gives docs/rust.html.
  return DocsFile{"docs/" + std::string(name.empty() ? "index" : name) + ".html", "text/html; charset=utf-8"};
}

}  // namespace joviad::local_web::docs_pages
